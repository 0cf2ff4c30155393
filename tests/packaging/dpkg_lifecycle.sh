#!/usr/bin/env bash
# The packages as dpkg installs, upgrades and purges them on this machine's
# own system, seen through overlays in a private mount namespace: /etc, /usr
# and /var (dpkg's database with them) take every change, and the host sees
# none. Each case starts from the host's system as it is.
#   dpkg_lifecycle.sh NEW_DIR OLD_DIR
# NEW_DIR holds this version's four packages, OLD_DIR the 1.2.0 packages
# (libvexlo1, libvexlo-dev, vexlo-tools), which held vexlo-ipc, the system
# grants file and vexlo-grants in libvexlo1. A libvexlo1 of 1.1.3, from
# before a missing file denied, is made from the 1.2.0 one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

fail() {
    echo "package lifecycle: $*" >&2
    exit 1
}

if [ "${1:-}" = --case ]; then
    # Inside a namespace of its own: the overlays, then the case.
    shift
    name="$1" work="$2" new_dir="$3" old_dir="$4"
    for tree in etc usr var; do
        mkdir "$work/$name-$tree" "$work/$name-$tree-work"
        mount -t overlay overlay \
            -o "lowerdir=/$tree,upperdir=$work/$name-$tree,workdir=$work/$name-$tree-work" "/$tree"
    done
    # Whatever the host keeps of ours is not part of the case.
    dpkg --purge libvexlo-dev vexlo-tools libvexlo1 vexlo-ipc >/dev/null 2>&1 || true
    rm -rf /etc/vexlo /usr/share/vexlo
    # man-db's trigger would index every page of the host for nothing.
    rm -f /var/lib/man-db/auto-update

    arch="$(dpkg --print-architecture)"
    multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
    new() { for package in "$@"; do echo "$new_dir/${package}_${new_version}_$arch.deb"; done; }
    old() { for package in "$@"; do echo "$old_dir/${package}_1.2.0-1_$arch.deb"; done; }
    new_version="$(dpkg-deb -f "$(echo "$new_dir"/vexlo-ipc_*_"$arch".deb)" Version)"
    all_new=(vexlo-ipc libvexlo1 libvexlo-dev vexlo-tools)
    dpkg_run() { # what, then dpkg's arguments
        local what="$1"
        shift
        dpkg --force-confold --auto-deconfigure "$@" </dev/null >"$work/$name.log" 2>&1 ||
            { cat "$work/$name.log" >&2; fail "$name: $what failed"; }
    }
    grants=/etc/vexlo/grants
    shipped_copy="$work/$name-shipped"
    dpkg-deb --fsys-tarfile "$(new vexlo-ipc)" | tar -xO ./etc/vexlo/grants >"$shipped_copy"
    grants_state() {
        if [ -L "$grants" ]; then echo link
        elif [ -e "$grants" ]; then
            stat -c '%a %u:%g' "$grants"
            if cmp -s "$grants" "$shipped_copy"; then echo shipped
            elif grep -qx 'site.tool 1 0 0' "$grants"; then echo edited
            else echo other
            fi
        else echo missing
        fi | paste -sd' ' -
    }
    expect_grants() { # what, state
        [ "$(grants_state)" = "$2" ] || fail "$name: $1: /etc/vexlo/grants is \"$(grants_state)\", not \"$2\""
    }
    # This version's layout: each package installed, the conffile vexlo-ipc's
    # and no other's, the moved files with their new packages.
    expect_new_layout() {
        local package owner
        for package in "${all_new[@]}"; do
            [ "$(dpkg-query -W -f '${Status} ${Version}' "$package")" = "install ok installed $new_version" ] ||
                fail "$name: $package is $(dpkg-query -W -f '${Status} ${Version}' "$package")"
        done
        owner="$(dpkg-query -S "$grants")"
        [ "$owner" = "vexlo-ipc:$arch: $grants" ] || fail "$name: $grants belongs to ${owner%: *}"
        dpkg-query -W -f '${Conffiles}\n' vexlo-ipc | grep -q "^ $grants [0-9a-f]*$" ||
            fail "$name: $grants is no conffile of vexlo-ipc: $(dpkg-query -W -f '${Conffiles}' vexlo-ipc)"
        # (Unpacked before vexlo-ipc, libvexlo1 keeps the file's record as an
        # obsolete conffile, which is harmless: see the purge below.)
        ! dpkg-query -W -f '${Conffiles}\n' libvexlo1 | grep -v ' obsolete$' | grep -q . ||
            fail "$name: libvexlo1 still lists conffiles: $(dpkg-query -W -f '${Conffiles}' libvexlo1)"
        [ "$(dpkg-query -S /usr/sbin/vexlo-grants)" = "vexlo-tools: /usr/sbin/vexlo-grants" ] ||
            fail "$name: vexlo-grants is not vexlo-tools'"
        [ "$(dpkg-query -S "/usr/lib/$multiarch/vexlo-ipc")" = "vexlo-ipc:$arch: /usr/lib/$multiarch/vexlo-ipc" ] ||
            fail "$name: the program vexlo-ipc is not the package vexlo-ipc's"
    }
    expect_purged() {
        local left
        left="$(dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' "${all_new[@]}" 2>/dev/null | grep -v '^un ' || true)"
        [ -z "$left" ] || fail "$name: after the purge: $left"
        [ ! -e /etc/vexlo ] || fail "$name: /etc/vexlo outlived the purge: $(ls -A /etc/vexlo)"
        [ ! -e /usr/share/vexlo ] || fail "$name: /usr/share/vexlo outlived the purge"
    }

    case "$name" in
    install-and-purge)
        # shellcheck disable=SC2046  # one path a line
        dpkg_run "installing" -i $(new "${all_new[@]}")
        expect_new_layout
        expect_grants "installed" "644 0:0 shipped"
        /usr/sbin/vexlo-grants check >"$work/$name.check" 2>&1 ||
            { cat "$work/$name.check" >&2; fail "$name: vexlo-grants check of the installed file failed"; }
        # pkg-config of a /usr install adds nothing the compiler has already.
        # (pkg-config ends its output with a blank.)
        flags="$(pkg-config --cflags vexlo)"
        [ -z "${flags// /}" ] || fail "$name: pkg-config --cflags vexlo: $flags"
        flags="$(pkg-config --libs vexlo)"
        [ "${flags% }" = -lvexlo ] || fail "$name: pkg-config --libs vexlo: $flags"
        dpkg_run "purging" --purge "${all_new[@]}"
        expect_purged
        ;;
    upgrade-edited-ipc-first | upgrade-edited-library-first)
        # shellcheck disable=SC2046
        dpkg_run "installing 1.2.0" -i $(old libvexlo1 libvexlo-dev vexlo-tools)
        echo 'site.tool 1 0 0' >>"$grants"
        if [ "$name" = upgrade-edited-ipc-first ]; then
            # shellcheck disable=SC2046
            dpkg_run "upgrading" -i $(new vexlo-ipc libvexlo1 libvexlo-dev vexlo-tools)
        else
            # shellcheck disable=SC2046
            dpkg_run "upgrading" -i $(new libvexlo1 libvexlo-dev vexlo-tools vexlo-ipc)
        fi
        expect_new_layout
        expect_grants "the administrator's edit" "644 0:0 edited"
        # libvexlo1 purged alone, as when the library of a later SONAME has
        # taken its place: the file is vexlo-ipc's and stays.
        dpkg_run "purging libvexlo1" --purge --force-depends libvexlo1
        expect_grants "libvexlo1 purged" "644 0:0 edited"
        dpkg_run "purging" --purge "${all_new[@]}"
        expect_purged
        ;;
    deleted-*)
        # deleted-VERSION-ORDER: the file deleted under VERSION, and the
        # packages unpacked in that ORDER.
        version="${name#deleted-}" order="${version#*-}" version="${version%%-*}"
        if [ "$version" = 1.2.0 ]; then
            # shellcheck disable=SC2046
            dpkg_run "installing 1.2.0" -i $(old libvexlo1 libvexlo-dev vexlo-tools)
            others=(libvexlo-dev vexlo-tools) expected=missing
        else
            # libvexlo1 as 1.1.3 held it: the file, and no postinst that restores.
            dpkg-deb --raw-extract "$(old libvexlo1)" "$work/$name-old"
            sed -i "s/^Version: .*/Version: $version-1/" "$work/$name-old/DEBIAN/control"
            rm "$work/$name-old/DEBIAN/postinst"
            dpkg-deb --root-owner-group --build "$work/$name-old" "$work/$name-libvexlo1.deb" >/dev/null
            dpkg_run "installing $version" -i "$work/$name-libvexlo1.deb"
            others=() expected="644 0:0 shipped"
        fi
        rm "$grants"
        if [ "$order" = ipc-first ]; then
            # shellcheck disable=SC2046
            dpkg_run "upgrading" -i $(new vexlo-ipc libvexlo1 "${others[@]}")
        else
            # shellcheck disable=SC2046
            dpkg_run "upgrading" -i $(new libvexlo1 "${others[@]}" vexlo-ipc)
        fi
        # Under 1.2.0 the deletion denies, and is kept; before, the users'
        # files decided, as the shipped file has them do.
        expect_grants "deleted under $version, upgraded $order" "$expected"
        if [ "$version" != 1.2.0 ]; then
            grep -q 'restored the shipped /etc/vexlo/grants' "$work/$name.log" ||
                { cat "$work/$name.log" >&2; fail "$name: the postinst said nothing of the restored file"; }
        fi
        # Nothing of the scripts' own is left (dpkg's grants.dpkg-dist may be:
        # the shipped file changed, and the site's choice is kept).
        left="$(find /etc/vexlo -mindepth 1 -maxdepth 1 -printf '%f\n' | grep -vx 'grants\|grants\.dpkg-dist' || true)"
        [ -z "$left" ] || fail "$name: /etc/vexlo holds $left"
        ;;
    *) fail "no case $name" ;;
    esac
    exit 0
fi

[ $# -eq 2 ] || { echo "usage: dpkg_lifecycle.sh NEW_DIR OLD_DIR" >&2; exit 2; }
new_dir="$(cd "$1" && pwd)" old_dir="$(cd "$2" && pwd)"
[ "$(id -u)" -eq 0 ] || fail "needs root, for a private mount namespace"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for name in install-and-purge upgrade-edited-ipc-first upgrade-edited-library-first \
    deleted-1.2.0-ipc-first deleted-1.2.0-library-first deleted-1.1.3-ipc-first deleted-1.1.3-library-first; do
    unshare --mount --propagation private "$here/dpkg_lifecycle.sh" --case "$name" "$work" "$new_dir" "$old_dir"
done
echo "package lifecycle: installed and purged; upgraded from 1.2.0 with an edited file, and from 1.2.0 and 1.1.3 with a deleted one, in either order"
