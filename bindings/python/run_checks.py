"""Runs the binding's tests (pytest) or its type check (mypy) for CTest.

    run_checks.py pytest TESTS_DIR | mypy CONFIG PATH...

A missing tool is a skip (exit 77, which CTest shows as skipped) on a
developer's machine, and a failure under CI=true: CI installs both, so a
missing one there means the checks would silently not run.
"""

import importlib.util
import os
import subprocess
import sys

PACKAGES = {"pytest": "python3-pytest", "mypy": "mypy"}


def main(arguments):
    tool = arguments[0]
    if importlib.util.find_spec(tool) is None:
        print(f"{tool} is missing for {sys.executable}: install Debian's {PACKAGES[tool]}")
        return 1 if os.environ.get("CI") == "true" else 77
    if tool == "pytest":
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *arguments[1:]]
    else:
        config, *paths = arguments[1:]
        command = [sys.executable, "-m", "mypy", "--config-file", config, "--cache-dir",
                   ".mypy_cache", *paths]
    return subprocess.call(command)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
