"""A Result shown the way vexlo-request shows one: one field a line for
people, one JSON object for scripts. The rules are vexlo-request's, byte for
byte, so that the two can be compared."""

from __future__ import annotations

import base64
from typing import Optional

from . import Result


def _utf8_length(data: bytes, at: int) -> int:
    """Length of the well-formed UTF-8 sequence at data[at], 0 if none."""
    lead = data[at]
    if lead < 0x80:
        return 1
    if 0xC2 <= lead <= 0xDF:
        length = 2
    elif 0xE0 <= lead <= 0xEF:
        length = 3
    elif 0xF0 <= lead <= 0xF4:
        length = 4
    else:
        return 0
    if len(data) - at < length:
        return 0
    if any(data[at + k] & 0xC0 != 0x80 for k in range(1, length)):
        return 0
    following = data[at + 1]
    if (
        (lead == 0xE0 and following < 0xA0)
        or (lead == 0xED and following > 0x9F)
        or (lead == 0xF0 and following < 0x90)
        or (lead == 0xF4 and following > 0x8F)
    ):
        return 0
    return length


def _c1_length(data: bytes, at: int) -> int:
    """Bytes of the C1 control character at data[at] (U+0080..U+009F in
    UTF-8, or a stray byte 0x80..0x9F), 0 for anything else."""
    lead = data[at]
    if 0x80 <= lead <= 0x9F:
        return 1
    if lead == 0xC2 and _utf8_length(data, at) == 2 and data[at + 1] <= 0x9F:
        return 2
    return 0


def _escaped(data: bytes) -> str:
    out = bytearray()
    at = 0
    while at < len(data):
        c1 = _c1_length(data, at)
        if c1:
            out += b"?"
            at += c1
            continue
        length = _utf8_length(data, at)
        if length > 1:
            out += data[at : at + length]
            at += length
            continue
        byte = data[at]
        if byte in b'"\\':
            out += b"\\" + bytes([byte])
        elif byte == 0x0A:
            out += b"\\n"
        elif byte == 0x09:
            out += b"\\t"
        elif byte < 0x20 or byte == 0x7F:
            out += b"\\x%02x" % byte
        else:
            out.append(byte)
        at += 1
    return out.decode("utf-8", "surrogateescape")


def _reads_as_text(data: bytes) -> bool:
    for index, byte in enumerate(data):
        if byte == 0 and index + 1 == len(data):
            continue
        if (byte < 0x20 or byte == 0x7F) and byte not in b"\n\t":
            return False
    return True


def _bytes_of(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _text_field(text: Optional[str]) -> str:
    return "(null)" if text is None else '"' + _escaped(_bytes_of(text)) + '"'


def _block(block: Optional[bytes]) -> str:
    if not block:
        return "(none)"
    shown = f"{len(block)} bytes: "
    if _reads_as_text(block):
        text = block[:-1] if block.endswith(b"\0") else block
        return shown + '"' + _escaped(text) + '"'
    return shown + block.hex()


def readable(result: Result) -> str:
    """One line a field, as vexlo-request prints a result."""
    fields = [
        ("status", str(int(result.status))),
        ("value1", str(result.value1)),
        ("value2", str(result.value2)),
        ("value3", str(result.value3)),
        ("text1", _text_field(result.text1)),
        ("text2", _text_field(result.text2)),
        ("help_url", _text_field(result.help_url)),
        ("body", _block(result.body)),
        ("attachment", _block(result.attachment)),
    ]
    return "".join(f"{name:<12}{value}\n" for name, value in fields)


def _json_string(data: bytes) -> str:
    # Well-formed UTF-8 passes, any other byte is the code point of the same
    # value, and C1 controls are escaped.
    out = ['"']
    at = 0
    while at < len(data):
        c1 = _c1_length(data, at)
        length = _utf8_length(data, at)
        if c1 == 2:
            out.append("\\u%04x" % data[at + 1])
            at += 2
            continue
        if length > 1:
            out.append(data[at : at + length].decode("utf-8"))
            at += length
            continue
        byte = data[at]
        if byte in b'"\\':
            out.append("\\" + chr(byte))
        elif byte == 0x0A:
            out.append("\\n")
        elif byte == 0x09:
            out.append("\\t")
        elif byte == 0x0D:
            out.append("\\r")
        elif byte < 0x20 or byte >= 0x7F:
            out.append("\\u%04x" % byte)
        else:
            out.append(chr(byte))
        at += 1
    out.append('"')
    return "".join(out)


def _json_text(text: Optional[str]) -> str:
    return "null" if text is None else _json_string(_bytes_of(text))


def _json_block(block: Optional[bytes]) -> str:
    if not block:
        return "null"
    encoded = base64.b64encode(block).decode("ascii")
    return f'{{"size": {len(block)}, "base64": "{encoded}"}}'


def json(result: Result) -> str:
    """One JSON object and a newline, as vexlo-request --json prints it."""
    return (
        f'{{"status": {int(result.status)}, "value1": {result.value1}, '
        f'"value2": {result.value2}, "value3": {result.value3}, '
        f'"text1": {_json_text(result.text1)}, "text2": {_json_text(result.text2)}, '
        f'"help_url": {_json_text(result.help_url)}, '
        f'"body": {_json_block(result.body)}, '
        f'"attachment": {_json_block(result.attachment)}}}\n'
    )
