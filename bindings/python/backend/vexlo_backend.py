"""The package's own build backend (PEP 517 and PEP 660), from the standard
library alone.

The package is pure Python, so building it is writing a zip file. Needing
nothing means pip needs nothing either: it builds the same with or without
build isolation, offline, and in a virtual environment without the system's
site packages, where a backend that must be installed first would fail.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import pathlib
import re
import tarfile
import time
import zipfile
from typing import Dict, List, Optional, Tuple

_PROJECT = pathlib.Path(__file__).resolve().parents[1]
_NAME = "vexlo"
_PACKAGE_FILES = ("__init__.py", "__main__.py", "_format.py", "py.typed")
_TAG = "py3-none-any"

ConfigSettings = Optional[Dict[str, object]]


def _version() -> str:
    source = (_PROJECT / _NAME / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"$', source, re.MULTILINE)
    if not found:
        raise RuntimeError("vexlo/__init__.py sets no __version__")
    return found.group(1)


def _metadata() -> bytes:
    readme = (_PROJECT / "README.md").read_text(encoding="utf-8")
    headers = [
        ("Metadata-Version", "2.4"),
        ("Name", _NAME),
        ("Version", _version()),
        ("Summary", "Capability requests through libvexlo (ctypes, no compiled code)"),
        ("License-Expression", "MIT"),
        ("License-File", "LICENSE"),
        ("Requires-Python", ">=3.9"),
        ("Classifier", "Operating System :: POSIX :: Linux"),
        ("Classifier", "Programming Language :: Python :: 3"),
        ("Classifier", "Typing :: Typed"),
        ("Description-Content-Type", "text/markdown"),
    ]
    text = "".join(f"{key}: {value}\n" for key, value in headers) + "\n" + readme
    return text.encode("utf-8")


def _dist_info() -> str:
    return f"{_NAME}-{_version()}.dist-info"


def _dist_info_files() -> List[Tuple[str, bytes]]:
    wheel = f"Wheel-Version: 1.0\nGenerator: vexlo_backend\nRoot-Is-Purelib: true\nTag: {_TAG}\n"
    return [
        (f"{_dist_info()}/METADATA", _metadata()),
        (f"{_dist_info()}/WHEEL", wheel.encode("ascii")),
        (f"{_dist_info()}/licenses/LICENSE", (_PROJECT / "LICENSE").read_bytes()),
    ]


def _record_line(name: str, content: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
    return f"{name},sha256={digest.decode('ascii')},{len(content)}\n"


def _write_wheel(directory: str, files: List[Tuple[str, bytes]]) -> str:
    files = files + _dist_info_files()
    record_name = f"{_dist_info()}/RECORD"
    record = "".join(_record_line(name, content) for name, content in files) + f"{record_name},,\n"
    files.append((record_name, record.encode("utf-8")))
    filename = f"{_NAME}-{_version()}-{_TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, content in files:
            # A fixed date and mode: the same sources give the same wheel.
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, content)
    return filename


def _write_metadata(metadata_directory: str) -> str:
    for name, content in _dist_info_files():
        path = pathlib.Path(metadata_directory) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return _dist_info()


def get_requires_for_build_wheel(config_settings: ConfigSettings = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: ConfigSettings = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: ConfigSettings = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(
    metadata_directory: str, config_settings: ConfigSettings = None
) -> str:
    return _write_metadata(metadata_directory)


def prepare_metadata_for_build_editable(
    metadata_directory: str, config_settings: ConfigSettings = None
) -> str:
    return _write_metadata(metadata_directory)


def build_wheel(
    wheel_directory: str,
    config_settings: ConfigSettings = None,
    metadata_directory: Optional[str] = None,
) -> str:
    files = [
        (f"{_NAME}/{name}", (_PROJECT / _NAME / name).read_bytes()) for name in _PACKAGE_FILES
    ]
    return _write_wheel(wheel_directory, files)


def build_editable(
    wheel_directory: str,
    config_settings: ConfigSettings = None,
    metadata_directory: Optional[str] = None,
) -> str:
    # A .pth line puts this directory on sys.path: the package is imported
    # from the checkout.
    pth = (str(_PROJECT) + "\n").encode("utf-8")
    return _write_wheel(wheel_directory, [(f"__editable__.{_NAME}.pth", pth)])


def build_sdist(sdist_directory: str, config_settings: ConfigSettings = None) -> str:
    base = f"{_NAME}-{_version()}"
    files = [("PKG-INFO", _metadata())]
    for name in ("pyproject.toml", "README.md", "LICENSE", "backend/vexlo_backend.py"):
        files.append((name, (_PROJECT / name).read_bytes()))
    for name in _PACKAGE_FILES:
        files.append((f"{_NAME}/{name}", (_PROJECT / _NAME / name).read_bytes()))
    filename = f"{base}.tar.gz"
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, content in files:
            info = tarfile.TarInfo(f"{base}/{name}")
            info.size = len(content)
            info.mode = 0o644
            info.mtime = mtime
            tar.addfile(info, io.BytesIO(content))
    return filename
