#!/usr/bin/env bash
# check_packages.sh before it builds anything: --help says what it needs,
# and a machine without lintian is told so at once, with no build begun.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_packages.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check_packages.sh: $*" >&2
    exit 1
}

help="$("$check" --help)" || fail "--help failed"
grep -q '^usage: tests/packaging/check_packages.sh \[BUILD_DIR\]' <<<"$help" || fail "--help shows no usage"
grep -q lintian <<<"$help" || fail "--help does not name lintian"
[ ! -e ./--help ] || fail "--help was taken for a build directory"

# Every tool it looks for but lintian, on a PATH of their own.
mkdir "$work/bin"
for tool in bash env dirname mkdir sort paste dpkg-deb dpkg-shlibdeps dpkg-buildflags \
    dpkg-architecture objdump man pkg-config cpack ninja git; do
    found="$(command -v "$tool")" || { echo "check_tools_test: needs $tool; skipped"; exit 77; }
    ln -s "$found" "$work/bin/$tool"
done
status=0
PATH="$work/bin" "$check" "$work/build" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "exit status $status without lintian: $(cat "$work/out")"
grep -qx 'package check: missing tools: apt-get install lintian' "$work/out" || fail "said: $(cat "$work/out")"
[ ! -e "$work/build" ] || fail "began a build without lintian"
echo "check_tools_test: --help and the missing lintian are reported before any build"
