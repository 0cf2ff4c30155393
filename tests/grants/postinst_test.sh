#!/usr/bin/env bash
# vexlo-ipc's postinst and libvexlo1's preinst against a scratch root
# (DPKG_ROOT and DPKG_ADMINDIR, as dpkg sets them): on upgrade from a release
# before a missing system grants file denied, the postinst puts back the
# shipped file when the site had deleted it, keeps a deletion made since,
# and otherwise touches nothing; neither script acts in a directory that
# someone else can write to, or follows a link planted there.
#   postinst_test.sh POSTINST PREINST SHIPPED_GRANTS SYSCONFDIR DATADIR
set -euo pipefail
postinst="$1" preinst="$2" shipped="$3" sysconfdir="$4" datadir="$5"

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
directory="$root$sysconfdir/vexlo"
grants="$directory/grants"
failures=0
expect() { # what, expected, actual
    if [ "$2" != "$3" ]; then
        echo "postinst test: $1: expected \"$2\", got \"$3\"" >&2
        failures=$((failures + 1))
    fi
}
# A root with the package unpacked (the shipped copy and the directory) and
# dpkg's database, where libvexlo1 is unpacked after it was last configured
# at VERSION (not there when none is given), as vexlo-ipc's first
# configuration finds it.
fresh_root() { # [VERSION]
    rm -rf "${root:?}"/*
    mkdir -p "$directory" "$root$datadir/vexlo" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    chmod 0755 "$directory"
    cp "$shipped" "$root$datadir/vexlo/grants"
    if [ -n "${1:-}" ]; then
        printf '%s\n' "Package: libvexlo1" "Status: install ok unpacked" "Maintainer: someone" \
            "Architecture: all" "Version: 1.3.0-1" "Config-Version: $1" "Description: the library" \
            >"$root/var/lib/dpkg/status"
    else
        : >"$root/var/lib/dpkg/status"
    fi
}
state() {
    if [ -L "$grants" ]; then echo link
    elif [ -e "$grants" ]; then stat -c '%a %u:%g' "$grants"; cmp -s "$grants" "$shipped" && echo shipped || echo own
    else echo missing
    fi | paste -sd' ' -
}
leftovers() { find "$directory/" -mindepth 1 -maxdepth 1 -printf '%f\n' | grep -vx grants | sort | paste -sd' ' -; }
script() { # SCRIPT, then its arguments
    local status=0
    DPKG_ROOT="$root" DPKG_ADMINDIR="$root/var/lib/dpkg" sh "$@" >"$root.out" 2>&1 </dev/null || status=$?
    [ "$status" -eq 0 ] || { cat "$root.out" >&2; expect "$* exits 0" 0 "$status"; }
}
run() { script "$postinst" "$@"; }

# An upgrade of vexlo-ipc itself (from no version before 1.2.0 in fact: the
# package is newer), or its first install over the libvexlo1 that held the
# file, as upgraded: the version that ran comes from the one or the other.
# (The table's words are joined by _, to keep its columns.)
while read -r what expected installed_version args; do
    what="${what//_/ }" expected="${expected//_/ }"
    fresh_root "${installed_version#-}"
    # shellcheck disable=SC2086  # the arguments are words
    run $args
    expect "$what" "$expected" "$(state)"
    expect "$what: nothing left beside it" "" "$(leftovers)"
done <<'EOF'
deleted,_vexlo-ipc_upgraded_from_1.1.3          644_0:0_shipped -       configure 1.1.3-1
deleted,_vexlo-ipc_upgraded_from_1.2.0          missing         -       configure 1.2.0-1
deleted,_installed_over_libvexlo1_1.1.3         644_0:0_shipped 1.1.3-1 configure
deleted,_installed_over_libvexlo1_1.2.0         missing         1.2.0-1 configure
a_first_install_(dpkg_installs_the_file_itself) missing         -       configure
abort-upgrade_does_nothing                      missing         1.1.3-1 abort-upgrade 1.1.3-1
EOF

fresh_root 1.1.3-1
echo "site.tool 1 0 0" >"$grants"
chmod 0600 "$grants"
run configure
expect "the site's own file is kept" "600 0:0 own" "$(state)"

fresh_root 1.1.3-1
ln -s /nonexistent "$grants"
run configure
expect "a link in its place is left alone" "link" "$(state)"

fresh_root 1.1.3-1
rmdir "$directory"
run configure
expect "no directory: nothing to restore" "missing" "$(state)"
[ ! -e "$directory" ] || expect "no directory made" "none" "made"

# libvexlo1 upgraded before vexlo-ipc was unpacked: its preinst marks the
# deletion, dpkg installs the shipped file anew with vexlo-ipc, and the
# postinst keeps what the deletion meant.
for case in "1.2.0-1 missing" "1.1.3-1 644 0:0 shipped"; do
    version="${case%% *}"
    fresh_root "$version"
    script "$preinst" upgrade "$version"
    expect "libvexlo1's preinst, upgraded from $version with the file deleted, marks it" ".grants.deleted" "$(leftovers)"
    install -m 0644 "$shipped" "$grants"
    run configure
    expect "deleted under $version, libvexlo1 unpacked first" "${case#* }" "$(state)"
    expect "deleted under $version, libvexlo1 unpacked first: the mark is gone" "" "$(leftovers)"
done
fresh_root 1.2.0-1
script "$preinst" upgrade 1.2.0-1
echo "site.tool 1 0 0" >"$grants"
run configure
expect "a file of the site's own in place of the deleted one is kept" "644 0:0 own" "$(state)"
fresh_root 1.3.0-1
script "$preinst" upgrade 1.3.0-1
expect "libvexlo1's preinst, upgraded from 1.3.0, marks nothing" "" "$(leftovers)"

# The directory writable by someone other than root: every name either
# script writes or could write (the marker, the old script's temporary name,
# the names dpkg uses) is her link to a root-only file, and that every
# temporary name of mktemp's would be too is shown by the script making
# none. Nothing outside the directory changes, and grants is no link.
snapshot() { # everything under the root but the directory, with its content
    (cd "$root" && find . -path "./${directory#"$root"/}" -prune -o -printf '%p %y %m %U:%G %s %l\n' |
        sort && find . -path "./${directory#"$root"/}" -prune -o -type f -print0 | sort -z | xargs -0 md5sum)
}
for setup in "owned by a user" "root's, group-writable" "root's, writable by others" "a link to root's directory"; do
    fresh_root 1.1.3-1
    mkdir -p "$root/root"
    echo "root's alone" >"$root/root/secret"
    chmod 0600 "$root/root/secret"
    case "$setup" in
    "owned by a user") chown 65534:65534 "$directory" ;;
    "root's, group-writable") chgrp 65534 "$directory" && chmod 0775 "$directory" ;;
    "root's, writable by others") chmod 1777 "$directory" ;;
    "a link to root's directory")
        mv "$directory" "$root/elsewhere"
        ln -s "$root/elsewhere" "$directory"
        ;;
    esac
    for name in grants.dpkg-vexlo .grants.deleted grants.dpkg-new grants.dpkg-tmp grants.dpkg-dist; do
        ln -s "$root/root/secret" "$directory/$name"
        chown -h 65534:65534 "$directory/$name"
    done
    before="$(snapshot)"
    script "$preinst" upgrade 1.1.3-1
    run configure
    script "$preinst" upgrade 1.2.0-1
    run configure 1.1.3-1
    if [ "$(snapshot)" != "$before" ]; then
        echo "postinst test: $setup: changed outside the directory:" >&2
        diff <(echo "$before") <(snapshot) >&2 || true
        failures=$((failures + 1))
    fi
    [ -L "$grants" ] && expect "$setup: grants" "no link" "a link"
    expect "$setup: nothing restored" "missing" "$(state)"
    grep -q "not a directory that only root can write to: not restored" "$root.out" ||
        expect "$setup: the postinst says why" "not restored" "$(cat "$root.out")"
done

[ "$failures" -eq 0 ] || exit 1
echo "postinst test: passed"
