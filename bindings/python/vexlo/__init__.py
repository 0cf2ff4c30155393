"""Capability requests through libvexlo, from Python.

    >>> import vexlo
    >>> result = vexlo.request("reader.pro", "alice")
    >>> if result.granted:
    ...     print(result.value1, result.text1)

``request`` fills the library's request record, calls
``vexlo_request_capabilities``, copies every field of the result into a
``Result`` and hands the C record to ``vexlo_cleanup`` before it returns,
whatever happens while copying. Nothing of the C result outlives the call.
With ``check=True`` any status but 0 raises ``RequestError``.

The library is ``libvexlo.so.1``: the file named by the environment variable
``VEXLO_LIBRARY`` when it is set, otherwise whatever the system's dynamic
loader finds under that name. ``VEXLO_LIBRARY`` is ignored when the
interpreter ignores the environment (``-E``, ``-I``) and in a setuid, setgid
or setcap process, whose invoker must not choose the code it runs. The
library is loaded on the first request.
"""

from __future__ import annotations

import ctypes
import dataclasses
import enum
import os
import sys
import threading
from typing import Optional, Union

__all__ = [
    "Status",
    "Result",
    "RequestError",
    "LibraryNotFoundError",
    "request",
    "SONAME",
    "__version__",
]

__version__ = "1.3.0"

SONAME = "libvexlo.so.1"

_UINT32_MAX = 0xFFFFFFFF
_AT_SECURE = 23

Text = Union[str, bytes]
Data = Union[bytes, bytearray, memoryview]


class Status(enum.IntEnum):
    """The status codes the library and its own vexlo-ipc answer with."""

    GRANTED = 0
    """Answered: the values, texts and body hold the grant."""
    NO_ANSWER = 100
    """The provider has no grant for the capability."""
    BAD_REQUEST = 400
    """vexlo-ipc could not read the request."""
    DENIED = 403
    """A grants file denies the capability."""
    LIBRARY_FAILURE = 501
    """A failure inside the library: ``Result.message`` says which."""
    UNAVAILABLE = 503
    """vexlo-ipc cannot use its grants file: ``Result.message`` says why."""


class LibraryNotFoundError(OSError):
    """libvexlo.so.1 could not be loaded, or lacks its two functions."""


class _Request(ctypes.Structure):
    _fields_ = [
        ("text_a", ctypes.c_char_p),
        ("text_b", ctypes.c_char_p),
        ("value", ctypes.c_uint32),
        ("data", ctypes.c_void_p),
        ("data_size", ctypes.c_uint64),
    ]


class _Result(ctypes.Structure):
    # Pointers stay c_void_p: ctypes would otherwise turn char* into bytes on
    # access and the pointer values vexlo_cleanup needs would be lost.
    _fields_ = [
        ("status", ctypes.c_int32),
        ("value1", ctypes.c_uint64),
        ("value2", ctypes.c_uint64),
        ("value3", ctypes.c_uint64),
        ("text1", ctypes.c_void_p),
        ("text2", ctypes.c_void_p),
        ("help_url", ctypes.c_void_p),
        ("body", ctypes.c_void_p),
        ("body_size", ctypes.c_uint64),
        ("attachment_size", ctypes.c_uint64),
        ("attachment", ctypes.c_void_p),
    ]


@dataclasses.dataclass(frozen=True)
class Result:
    """One answer, copied out of the library's result record.

    ``status`` is a ``Status`` when it is one of the known codes, and the
    plain int a provider set otherwise. Strings are decoded as UTF-8; bytes
    that are not valid UTF-8 are kept as surrogate escapes
    (``text.encode("utf-8", "surrogateescape")`` gives them back). ``body``
    and ``attachment`` are the blocks exactly as the library returned them,
    or None when it returned none.
    """

    status: Union[Status, int]
    value1: int
    value2: int
    value3: int
    text1: Optional[str]
    text2: Optional[str]
    help_url: Optional[str]
    body: Optional[bytes]
    attachment: Optional[bytes]

    @property
    def granted(self) -> bool:
        """True when the request was answered (status 0)."""
        return self.status == Status.GRANTED

    @property
    def message(self) -> Optional[str]:
        """The body as text without its terminating NUL (the library's own
        failure messages end in one), or None without a body."""
        if self.body is None:
            return None
        text = self.body[:-1] if self.body.endswith(b"\0") else self.body
        return text.decode("utf-8", "surrogateescape")

    def raise_for_status(self) -> None:
        """Raises RequestError unless the request was answered."""
        if not self.granted:
            raise RequestError(self)


class RequestError(Exception):
    """A request that was not answered; ``result`` is its whole Result."""

    def __init__(self, result: Result) -> None:
        self.result = result
        status = result.status
        name = f" ({status.name})" if isinstance(status, Status) else ""
        detail = f": {result.message[:200]!r}" if result.message else ""
        super().__init__(f"capability request not answered: status {int(status)}{name}{detail}")


def _status(code: int) -> Union[Status, int]:
    try:
        return Status(code)
    except ValueError:
        return code


def _secure_process() -> bool:
    """True in a setuid, setgid or setcap process (AT_SECURE), as the C
    library itself decides; where getauxval is missing, when the real and
    effective IDs differ."""
    try:
        getauxval = ctypes.CDLL(None).getauxval
    except (OSError, AttributeError):
        return os.getuid() != os.geteuid() or os.getgid() != os.getegid()
    getauxval.argtypes = [ctypes.c_ulong]
    getauxval.restype = ctypes.c_ulong
    return bool(getauxval(_AT_SECURE))


def _library_override() -> Optional[str]:
    """The VEXLO_LIBRARY path when this process may honour it."""
    if sys.flags.ignore_environment or _secure_process():
        return None
    return os.environ.get("VEXLO_LIBRARY") or None


_load_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def _open_library() -> ctypes.CDLL:
    override = _library_override()
    path = override or SONAME
    try:
        # CDLL (not PyDLL): the interpreter lock is released for the call,
        # so requests from several threads run at the same time.
        library = ctypes.CDLL(path)
        request_function = library.vexlo_request_capabilities
        cleanup_function = library.vexlo_cleanup
    except (OSError, AttributeError) as error:
        if override:
            where = f"VEXLO_LIBRARY={path}"
        elif os.environ.get("VEXLO_LIBRARY"):
            where = (
                f"{SONAME} through the system's dynamic loader (VEXLO_LIBRARY is ignored "
                "under -E or -I and in a setuid, setgid or setcap process)"
            )
        else:
            where = f"{SONAME} through the system's dynamic loader (set VEXLO_LIBRARY to its path)"
        raise LibraryNotFoundError(f"cannot load libvexlo from {where}: {error}") from None
    request_function.argtypes = [_Request]
    request_function.restype = _Result
    cleanup_function.argtypes = [_Result]
    cleanup_function.restype = None
    return library


def _library() -> ctypes.CDLL:
    global _loaded
    library = _loaded
    if library is not None:
        return library
    with _load_lock:
        if _loaded is None:
            _loaded = _open_library()
        return _loaded


def _text(name: str, text: Text) -> bytes:
    if isinstance(text, str):
        encoded = text.encode("utf-8")
    elif isinstance(text, bytes):
        encoded = text
    else:
        raise TypeError(f"{name} must be str or bytes, not {type(text).__name__}")
    if b"\0" in encoded:
        raise ValueError(f"{name} must not contain a NUL character")
    return encoded


def _value(value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"value must be an int, not {type(value).__name__}")
    if not 0 <= value <= _UINT32_MAX:
        raise ValueError(f"value must be from 0 to {_UINT32_MAX}, not {value}")
    return value


def _data(data: Optional[Data]) -> bytes:
    if data is None:
        return b""
    if isinstance(data, str):
        raise TypeError("data must be bytes-like, not str (encode it first)")
    try:
        return bytes(memoryview(data))
    except TypeError:
        raise TypeError(f"data must be bytes-like or None, not {type(data).__name__}") from None


def _string_at(pointer: Optional[int]) -> Optional[str]:
    if not pointer:
        return None
    return ctypes.string_at(pointer).decode("utf-8", "surrogateescape")


def _block_at(pointer: Optional[int], size: int) -> Optional[bytes]:
    if not pointer or size == 0:
        return None
    return ctypes.string_at(pointer, size)


def request(
    text_a: Text,
    text_b: Text,
    value: int = 0,
    data: Optional[Data] = None,
    *,
    check: bool = False,
) -> Result:
    """Asks libvexlo for a capability and returns its answer.

    ``text_a`` and ``text_b`` are str (sent as UTF-8) or bytes, without NUL
    characters; ``value`` is an int from 0 to 2**32 - 1; ``data`` is any
    bytes-like object and may contain NUL bytes, or None (the default) for a
    request without data, as is an empty one. Wrong arguments raise
    TypeError or ValueError before the library is loaded or called. A
    library that cannot be loaded raises LibraryNotFoundError. With
    ``check=True`` a status other than 0 raises RequestError, which carries
    the Result; otherwise every outcome, failures inside the library
    included, is the returned Result.

    The call blocks while the library works, possibly starting vexlo-ipc;
    other Python threads keep running meanwhile.
    """
    text_a_bytes = _text("text_a", text_a)
    text_b_bytes = _text("text_b", text_b)
    checked_value = _value(value)
    data_bytes = _data(data)

    library = _library()
    # The buffers stay referenced by these locals until the call returns.
    data_buffer = ctypes.create_string_buffer(data_bytes, len(data_bytes)) if data_bytes else None
    record = _Request(
        text_a=text_a_bytes,
        text_b=text_b_bytes,
        value=checked_value,
        data=ctypes.cast(data_buffer, ctypes.c_void_p) if data_buffer is not None else None,
        data_size=len(data_bytes),
    )
    raw = library.vexlo_request_capabilities(record)
    try:
        result = Result(
            status=_status(raw.status),
            value1=raw.value1,
            value2=raw.value2,
            value3=raw.value3,
            text1=_string_at(raw.text1),
            text2=_string_at(raw.text2),
            help_url=_string_at(raw.help_url),
            body=_block_at(raw.body, raw.body_size),
            attachment=_block_at(raw.attachment, raw.attachment_size),
        )
    finally:
        library.vexlo_cleanup(raw)
    if check:
        result.raise_for_status()
    return result
