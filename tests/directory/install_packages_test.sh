#!/usr/bin/env bash
# install_packages.sh asked for help, or given an argument it does not
# take, says how it is used and runs none of the package tools.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/install_packages.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
    echo "install_packages_test: $*" >&2
    exit 1
}

# The package tools it would run, each recording that it ran; the rest of
# what a shell script needs from the real PATH.
mkdir "$work/bin"
for tool in dpkg-query debconf-set-selections apt-get; do
    printf '#!/bin/sh\necho %s >>"%s/ran"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
    chmod 0755 "$work/bin/$tool"
done
for tool in bash env; do
    ln -s "$(command -v "$tool")" "$work/bin/$tool"
done

for flag in --help -h; do
    out="$(PATH="$work/bin" "$script" "$flag")" || fail "$flag failed"
    grep -q '^usage: tests/directory/install_packages.sh' <<<"$out" || fail "$flag shows no usage: $out"
done
status=0
PATH="$work/bin" "$script" --bogus >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "exit status $status for an unknown option"
[ ! -s "$work/out" ] || fail "wrote on standard output: $(cat "$work/out")"
grep -q '^usage: ' "$work/err" || fail "the usage is not on standard error"
[ ! -e "$work/ran" ] || fail "ran $(paste -sd' ' "$work/ran")"
echo "install_packages_test: --help and a wrong argument install nothing"
