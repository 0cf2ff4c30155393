#!/usr/bin/env bash
# The runtime package's postinst against a scratch root (DPKG_ROOT, as dpkg
# sets it): on upgrade from a release before a missing system grants file
# denied, it puts back the shipped file when the site had deleted it, and
# otherwise touches nothing.
#   postinst_test.sh POSTINST SHIPPED_GRANTS SYSCONFDIR DATADIR
set -euo pipefail
postinst="$1" shipped="$2" sysconfdir="$3" datadir="$4"

cannot_run() {
    echo "postinst test: $1" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}
# Without root it skips even under CI, whose run as an ordinary user lacks
# root by design; its run as root runs this.
if [ "$(id -u)" -ne 0 ]; then
    echo "postinst test: needs root: the postinst sets the file's owner" >&2
    exit 77
fi
command -v dpkg >/dev/null || cannot_run "dpkg is needed to compare versions"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
grants="$root$sysconfdir/vexlo/grants"
failures=0
expect() { # what, expected, actual
    if [ "$2" != "$3" ]; then
        echo "postinst test: $1: expected \"$2\", got \"$3\"" >&2
        failures=$((failures + 1))
    fi
}
# A root with the package unpacked: the shipped copy and the directory.
fresh_root() {
    rm -rf "${root:?}"/*
    mkdir -p "$root$sysconfdir/vexlo" "$root$datadir/vexlo"
    cp "$shipped" "$root$datadir/vexlo/grants"
}
state() {
    if [ -L "$grants" ]; then echo link
    elif [ -e "$grants" ]; then stat -c '%a %u:%g' "$grants"; cmp -s "$grants" "$shipped" && echo shipped || echo own
    else echo missing
    fi | paste -sd' ' -
}
run() { DPKG_ROOT="$root" sh "$postinst" "$@" >/dev/null; }

fresh_root
run configure 1.1.3-1
expect "deleted, upgrade from 1.1.3" "644 0:0 shipped" "$(state)"

fresh_root
run configure 1.2.0-1
expect "deleted, upgrade from 1.2.0: the deletion now means deny" "missing" "$(state)"

fresh_root
run configure
expect "a first install (dpkg installs the conffile itself)" "missing" "$(state)"

fresh_root
echo "site.tool 1 0 0" >"$grants"
chmod 0600 "$grants"
run configure 1.1.3-1
expect "the site's own file is kept" "600 0:0 own" "$(state)"

fresh_root
ln -s /nonexistent "$grants"
run configure 1.1.3-1
expect "a link in its place is left alone" "link" "$(state)"

fresh_root
rmdir "$root$sysconfdir/vexlo"
run configure 1.1.3-1
expect "no directory: nothing to restore" "missing" "$(state)"
[ ! -e "$root$sysconfdir/vexlo" ] || expect "no directory made" "none" "made"

fresh_root
run abort-upgrade 1.1.3-1
expect "abort-upgrade does nothing" "missing" "$(state)"

[ "$failures" -eq 0 ] || exit 1
echo "postinst test: passed"
