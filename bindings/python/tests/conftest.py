"""A private layout for the binding's tests: copies of the built library
and vexlo-ipc in a temporary directory (the library finds vexlo-ipc beside
itself), and for each test a fresh cache root with its grants file."""

import os
import pathlib
import shutil
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import vexlo  # noqa: E402


def unavailable(reason):
    """Skips a test that cannot run here; under CI=true, where everything it
    needs is installed, fails it instead, so that nothing is dropped unseen."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"cannot run under CI: {reason}", pytrace=False)
    pytest.skip(reason)


def needs_root(reason):
    """Skips a test that needs root when it is not root, under CI=true as
    well: CI's run as an ordinary user lacks root by design, and its run as
    root never skips here."""
    if os.geteuid() != 0:
        pytest.skip(f"needs root {reason}")


def built(variable):
    value = os.environ.get(variable)
    if not value:
        unavailable(f"{variable} names no built file")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def library_dir(tmp_path_factory):
    lib = tmp_path_factory.mktemp("lib")
    shutil.copyfile(built("VEXLO_TEST_LIBRARY"), lib / vexlo.SONAME)
    shutil.copy2(built("VEXLO_TEST_IPC"), lib / "vexlo-ipc")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VEXLO_LIBRARY", str(lib / vexlo.SONAME))
        yield lib


@pytest.fixture
def root(library_dir, tmp_path, monkeypatch):
    """The cache root: cache/, locks/ and the grants file vexlo-ipc reads."""
    for name in ("cache", "locks"):
        (tmp_path / name).mkdir()
    monkeypatch.setenv("VEXLO_CACHED_LICENSES_LOCATION", str(tmp_path))
    for name in ("VEXLO_GRANTS_FILE", "VEXLO_INT_TEST_MODE", "VEXLO_TRACE"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path


@pytest.fixture
def grants(root):
    path = root / "grants"

    def write(*lines):
        path.write_text("".join(line + "\n" for line in lines))
        return path

    return write
