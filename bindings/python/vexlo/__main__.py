"""python -m vexlo TEXT_A TEXT_B [--value N] [--data TEXT] [--json]: one
request, printed as vexlo-request prints it, with its exit status (0 for
status 0, 1 for any other status or a library that cannot be loaded, 2 for
a usage error)."""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional

from . import LibraryNotFoundError, _format, request


def _value(text: str) -> int:
    try:
        number = int(text, 0)
    except ValueError:
        number = -1
    if not 0 <= number <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError("needs a number from 0 to 4294967295")
    return number


def main(arguments: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m vexlo",
        description="Asks libvexlo for the capability TEXT_A (with TEXT_B, the value N and "
        "the request data) and prints the result as vexlo-request does.",
    )
    parser.add_argument("text_a", metavar="TEXT_A")
    parser.add_argument("text_b", metavar="TEXT_B")
    parser.add_argument("--value", type=_value, default=0, metavar="N",
                        help="the request's value, 0 to 4294967295 (default 0)")
    parser.add_argument("--data", metavar="TEXT", help="the request data (default: none)")
    parser.add_argument("--json", action="store_true", help="print the result as one JSON object")
    options = parser.parse_args(arguments)

    # Arguments arrive decoded with surrogate escapes: these give back the
    # bytes that were typed, as vexlo-request would send them.
    def raw(text: str) -> bytes:
        return os.fsencode(text)

    try:
        result = request(
            raw(options.text_a),
            raw(options.text_b),
            options.value,
            raw(options.data) if options.data is not None else None,
        )
    except (ValueError, TypeError) as error:
        parser.error(str(error))
    except LibraryNotFoundError as error:
        print(f"python -m vexlo: {error}", file=sys.stderr)
        return 1
    shown = _format.json(result) if options.json else _format.readable(result)
    sys.stdout.buffer.write(shown.encode("utf-8", "surrogateescape"))
    sys.stdout.buffer.flush()
    return 0 if result.granted else 1


if __name__ == "__main__":
    sys.exit(main())
