#!/usr/bin/env bash
# Lints each manual page (mandoc -Tlint when mandoc is there, groff -ww
# always) and renders it with man -l; any message fails. The pages name the
# project version in their header, which must be the current one.
#   check_pages.sh VERSION PAGE...
set -euo pipefail
version="${1:?version}"
shift
if ! command -v groff >/dev/null || ! command -v man >/dev/null; then
    echo "man pages: groff and man are needed (Debian packages groff-base, man-db)" >&2
    exit 77
fi
command -v mandoc >/dev/null || echo "man pages: mandoc not found, linting with groff only" >&2

failures=0
report() {
    echo "$1:" >&2
    echo "$2" >&2
    failures=$((failures + 1))
}
for page in "$@"; do
    name="$(basename "$page")"
    if ! grep -q "^\.TH .* \"libvexlo $version\"" "$page"; then
        report "$name" "its .TH line does not name libvexlo $version"
    fi
    if command -v mandoc >/dev/null; then
        messages="$(mandoc -Tlint -Wwarning "$page" 2>&1)" || true
        [ -z "$messages" ] || report "$name (mandoc)" "$messages"
    fi
    messages="$(groff -ww -z -man "$page" 2>&1)" || true
    [ -z "$messages" ] || report "$name (groff)" "$messages"
    messages="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)" || true
    [ -z "$messages" ] || report "$name (man -l)" "$messages"
    # A page that renders to almost nothing has lost its macros.
    lines="$(MANWIDTH=80 man -l "$page" 2>/dev/null | wc -l)"
    [ "$lines" -ge 20 ] || report "$name (man -l)" "renders to only $lines lines"
done
if [ "$failures" -ne 0 ]; then
    echo "man pages: $failures problem(s)" >&2
    exit 1
fi
echo "man pages: $# pages lint clean and render"
