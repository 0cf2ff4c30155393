#!/usr/bin/env bash
# Builds the four Debian packages in a build directory of their own, checks
# each one's file list, permissions and control fields, runs lintian on them,
# unpacks them into a scratch root and runs the consumer test against that
# root; as root, installs, upgrades and purges them with dpkg in a private
# mount namespace (dpkg_lifecycle.sh), from the 1.2.0 packages too.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"

usage="usage: tests/packaging/check_packages.sh [BUILD_DIR]

Builds libvexlo1, vexlo-ipc, libvexlo-dev and vexlo-tools with cpack -G DEB
in BUILD_DIR (default: build/packages, emptied of an earlier configuration)
and checks them: the files each holds, their permissions, the control
fields, the symbols file, lintian, the manual pages, and an application
built and run against the packages unpacked into a scratch root. As root, it
also installs, upgrades (from the 1.2.0 packages, which it builds once from
their commit into BUILD_DIR/1.2.0) and purges them with dpkg in a private
mount namespace, which the host never sees.

Needs the Debian packages dpkg-dev, lintian, binutils, man-db and pkgconf,
besides the build's own (cmake, ninja-build, g++), and git for the 1.2.0
packages."
case "${1:-}" in
-h | --help)
    echo "$usage"
    exit 0
    ;;
-*)
    echo "$usage" >&2
    exit 2
    ;;
esac
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }

fail() {
    echo "package check: $*" >&2
    exit 1
}

# Every tool the check needs, before anything is built.
missing=()
for pair in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-buildflags:dpkg-dev dpkg-architecture:dpkg-dev \
    lintian:lintian objdump:binutils man:man-db pkg-config:pkgconf cpack:cmake ninja:ninja-build git:git; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
[ ${#missing[@]} -eq 0 ] ||
    fail "missing tools: apt-get install $(printf '%s\n' "${missing[@]}" | sort -u | paste -sd' ' -)"

mkdir -p "${1:-$source_dir/build/packages}"
build_dir="$(cd "${1:-$source_dir/build/packages}" && pwd)"
here="$source_dir/tests/packaging"

version="$(sed -n 's/^project(vexlo VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")"
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
major="${version%%.*}"
deb_version="$version-1"
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"

# Debian's own build flags, hardening included; the date of the last commit
# (when there is one) makes the changelog, and so the packages, reproducible.
cd "$source_dir"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch="$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null)"; then
    export SOURCE_DATE_EPOCH="$epoch"
fi
# The packages of the sources in $1, built in $2 (the build directory is
# configured afresh). The packages' file lists are the only output.
build_packages() { # SOURCE_DIR BUILD_DIR
    rm -f "$2/CMakeCache.txt"
    # The most permissive umask a builder may have: the packages' directories
    # and files must come out 0755 and 0644 (or 0755) all the same.
    umask 000
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
        -DVEXLO_BUILD_TESTS=OFF -DVEXLO_BUILD_BENCHMARKS=OFF -DVEXLO_COMPRESS_MANPAGES=ON -DVEXLO_DEB_DOCS=ON \
        -DCMAKE_STRIP="$here/strip.sh" \
        >"$2/check-configure.log" 2>&1 || { cat "$2/check-configure.log"; fail "configure failed"; }
    cmake --build "$2" >"$2/check-build.log" 2>&1 || { cat "$2/check-build.log"; fail "build failed"; }
    rm -f "$2"/*.deb
    (cd "$2" && cpack -G DEB >"$2/check-cpack.log" 2>&1) || { cat "$2/check-cpack.log"; fail "cpack failed"; }
    umask 022
}
build_packages "$source_dir" "$build_dir"
# cpack wrote the package files themselves under that umask too: they are
# the builder's to change, everyone's to read.
chmod 0644 "$build_dir"/*.deb

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# File lists: exactly these paths, besides the directories that hold them.
expect_files() { # package, then the expected paths
    local package="$1" deb
    shift
    deb="$build_dir/${package}_${deb_version}_${arch}.deb"
    [ -f "$deb" ] || fail "$deb was not built"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/$package.actual"
    printf '%s\n' "$@" | sort >"$work/$package.expected"
    diff -u "$work/$package.expected" "$work/$package.actual" >&2 || fail "$package holds other files than expected"
}
lib="/usr/lib/$multiarch"
# A package's docs: copyright, changelog, NEWS and the given sources, those over
# 4 KiB compressed as Debian's tools leave them.
doc() { # package, then its documents' sources ("SOURCE>SUBDIR" for a subdirectory)
    local package="$1" source name subdir
    shift
    printf "/usr/share/doc/$package/%s\n" copyright changelog.Debian.gz NEWS.Debian.gz
    for source in "$@"; do
        subdir=""
        if [[ $source == *'>'* ]]; then
            subdir="${source#*>}/"
            source="${source%%>*}"
        fi
        name="$(basename "$source")"
        [ "$(stat -c %s "$source_dir/$source")" -le 4096 ] || name="$name.gz"
        echo "/usr/share/doc/$package/$subdir$name"
    done
}
# shellcheck disable=SC2046  # doc prints one path a line
# Only what is named for its SONAME is the library's package's: a package of
# the next one installs beside it.
expect_files "libvexlo$major" "$lib/libvexlo.so.$major" "$lib/libvexlo.so.$version" $(doc "libvexlo$major")
# shellcheck disable=SC2046
expect_files vexlo-ipc "$lib/vexlo-ipc" /etc/vexlo/grants /usr/share/vexlo/grants \
    /usr/share/man/man5/vexlo.ext.5.gz /usr/share/man/man8/vexlo-ipc.8.gz \
    $(doc vexlo-ipc docs/administrators.md docs/grants-file.md docs/security.md docs/troubleshooting.md)
# shellcheck disable=SC2046
expect_files libvexlo-dev /usr/include/vexlo.h /usr/include/vexlo_ext.h "$lib/libvexlo.so" \
    "$lib/pkgconfig/vexlo.pc" "$lib/cmake/vexlo/vexloConfig.cmake" "$lib/cmake/vexlo/vexloConfigVersion.cmake" \
    "$lib/cmake/vexlo/vexloTargets.cmake" "$lib/cmake/vexlo/vexloTargets-none.cmake" \
    /usr/share/man/man3/vexlo_request_capabilities.3.gz /usr/share/man/man3/vexlo_cleanup.3.gz \
    $(doc libvexlo-dev docs/application-developers.md docs/external-libraries.md docs/internal-executable.md)
# shellcheck disable=SC2046
expect_files vexlo-tools /usr/bin/vexlo-request /usr/sbin/vexlo-grants "$lib/vexlo/examples/libgrant_list.so" \
    /usr/share/man/man1/vexlo-request.1.gz /usr/share/man/man8/vexlo-grants.8.gz \
    $(doc vexlo-tools 'examples/README.md>examples')

# Built under umask 000, every directory is still 0755 and every file 0644,
# or 0755 when it is a program or library; links are links. The package
# files are 0644.
for deb in "$build_dir"/*_"$deb_version"_"$arch".deb; do
    [ "$(stat -c %a "$deb")" = 644 ] || fail "$(basename "$deb") is mode $(stat -c %a "$deb"), not 0644"
    dpkg-deb -c "$deb" | awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x|lrwxrwxrwx)$/ { print }' >"$work/modes"
    [ ! -s "$work/modes" ] || { cat "$work/modes" >&2; fail "$(basename "$deb") holds entries of other modes"; }
done

# Control fields.
field() { dpkg-deb -f "$build_dir/${1}_${deb_version}_${arch}.deb" "$2"; }
packages=("libvexlo$major" vexlo-ipc libvexlo-dev vexlo-tools)
for package in "${packages[@]}"; do
    [ "$(field "$package" Version)" = "$deb_version" ] || fail "$package has version $(field "$package" Version)"
    [ "$(field "$package" Architecture)" = "$arch" ] || fail "$package is not for $arch"
    [ -n "$(field "$package" Maintainer)" ] || fail "$package names no maintainer"
done
depends_on() { # package, dependency as a regular expression
    field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -Eqx "$2" ||
        fail "$1 does not depend on $2 (Depends: $(field "$1" Depends))"
}
depends_on "libvexlo$major" 'libc6 \(>= [0-9.~]+\)'
depends_on "libvexlo$major" "vexlo-ipc \(= $deb_version\)"
depends_on vexlo-ipc 'libc6 \(>= [0-9.~]+\)'
depends_on libvexlo-dev "libvexlo$major \(= $deb_version\)"
depends_on vexlo-tools "libvexlo$major \(= $deb_version\)"
depends_on vexlo-tools 'libstdc\+\+6 \(>= [0-9.~]+\)'
expect_field() { # package, field, value
    [ "$(field "$1" "$2")" = "$3" ] || fail "$1 has $2: $(field "$1" "$2"), not $3"
}
expect_field "libvexlo$major" Suggests vexlo-tools
expect_field vexlo-ipc Recommends vexlo-tools
expect_field "libvexlo$major" Section libs
expect_field vexlo-ipc Section libs
expect_field libvexlo-dev Section libdevel
expect_field "libvexlo$major" Multi-Arch same
expect_field vexlo-ipc Multi-Arch same
expect_field vexlo-tools Multi-Arch foreign
# The files that libvexlo1 held before 1.3.0 move to their packages.
for package in vexlo-ipc vexlo-tools; do
    expect_field "$package" Breaks "libvexlo1 (<< 1.3.0)"
    expect_field "$package" Replaces "libvexlo1 (<< 1.3.0)"
done
# The system grants file is vexlo-ipc's conffile, whose only active line
# lets users' files decide, and whose comments tell of this version's lines.
ipc_deb="$build_dir/vexlo-ipc_${deb_version}_${arch}.deb"
[ "$(dpkg-deb -I "$ipc_deb" conffiles)" = /etc/vexlo/grants ] || fail "vexlo-ipc does not list /etc/vexlo/grants as its conffile"
dpkg-deb --fsys-tarfile "$ipc_deb" | tar -xO ./etc/vexlo/grants >"$work/grants"
[ "$(grep -v '^[[:space:]]*\(#\|$\)' "$work/grants")" = "@user-grants allow" ] ||
    fail "/etc/vexlo/grants holds more than @user-grants allow"
for word in glob: @cache-outages @offline-grace; do
    grep -q "^#.*$word" "$work/grants" || fail "the comments of /etc/vexlo/grants do not mention $word"
done
# vexlo-ipc's postinst restores a deleted system file from the shipped copy,
# which must be the conffile itself; libvexlo1's preinst marks one deleted
# before the file moved (dpkg_lifecycle.sh runs both).
dpkg-deb --ctrl-tarfile "$ipc_deb" | tar -xO ./postinst >"$work/postinst"
grep -q '/usr/share/vexlo/grants' "$work/postinst" || fail "vexlo-ipc has no postinst that restores /etc/vexlo/grants"
dpkg-deb --ctrl-tarfile "$build_dir/libvexlo${major}_${deb_version}_${arch}.deb" | tar -t | grep -qx './preinst' ||
    fail "libvexlo$major has no preinst"
cmp -s "$work/grants" <(dpkg-deb --fsys-tarfile "$ipc_deb" | tar -xO ./usr/share/vexlo/grants) ||
    fail "/usr/share/vexlo/grants is not the shipped /etc/vexlo/grants"
dpkg-deb -I "$build_dir/libvexlo${major}_${deb_version}_${arch}.deb" symbols >"$work/symbols" ||
    fail "libvexlo$major has no symbols file"
for symbol in vexlo_request_capabilities vexlo_cleanup; do
    grep -q " $symbol@" "$work/symbols" || fail "the symbols file lacks $symbol"
done
# The symbols file lists exactly what the library exports.
dpkg-deb -x "$build_dir/libvexlo${major}_${deb_version}_${arch}.deb" "$work/runtime"
objdump -T "$work/runtime$lib/libvexlo.so.$version" | awk '$2 == "g" && $4 != "*UND*" { print $NF }' |
    sort -u >"$work/exported"
sed -n 's/^ \([^@]*\)@.*/\1/p' "$work/symbols" | sort -u >"$work/listed"
diff -u "$work/listed" "$work/exported" >&2 || fail "the symbols file and the library's exports differ"

# The copyright files, in Debian's machine-readable format, name the licence.
for package in "${packages[@]}"; do
    dpkg-deb --fsys-tarfile "$build_dir/${package}_${deb_version}_${arch}.deb" |
        tar -xO "./usr/share/doc/$package/copyright" >"$work/copyright"
    head -1 "$work/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "the copyright file of $package is not in the machine-readable format"
    grep -qx 'License: Expat' "$work/copyright" || fail "the copyright file of $package names no Expat licence"
done

# lintian. The tags listed in lintian-accepted (one a line, each with its
# reason) are shown, not hidden, and only they may appear; a listed tag that
# no longer appears is named too, so the list can be pruned.
sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$here/lintian-accepted" | sort -u >"$work/accepted"
lintian_args=(--fail-on none --display-info)
[ "$(id -u)" -ne 0 ] || lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$build_dir"/*_"$deb_version"_"$arch".deb >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log"
    fail "lintian failed"
}
awk -v accepted_out="$work/lintian.accepted" -v other_out="$work/lintian.other" '
    NR == FNR { accepted[$0] = 1; next }
    /^[EWI]: / { print > ($3 in accepted ? accepted_out : other_out) }
' "$work/accepted" "$work/lintian.log"
if [ -s "$work/lintian.other" ]; then
    cat "$work/lintian.other" >&2
    fail "lintian reports tags that tests/packaging/lintian-accepted does not list"
fi
lintian_summary="lintian: no tags"
if [ -s "$work/lintian.accepted" ]; then
    echo "package check: lintian tags accepted in tests/packaging/lintian-accepted (reasons there):"
    sed 's/^/  /' "$work/lintian.accepted"
    lintian_summary="lintian: only the $(awk '{ print $3 }' "$work/lintian.accepted" | sort -u | wc -l) accepted tags shown above"
fi
awk '{ print $3 }' "$work/lintian.accepted" 2>/dev/null | sort -u | comm -23 "$work/accepted" - >"$work/unseen"
if [ -s "$work/unseen" ]; then
    echo "package check: listed in tests/packaging/lintian-accepted but not reported: $(paste -sd' ' "$work/unseen")"
fi

# Unpacked into a scratch root, the packages serve an application.
for deb in "$build_dir"/*_"$deb_version"_"$arch".deb; do
    dpkg-deb -x "$deb" "$work/root"
done
# The packaged pages, compressed and through the vexlo_cleanup link, render.
for page in "$work"/root/usr/share/man/man*/*; do
    messages="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || fail "man -l $page failed"
    [ -z "$messages" ] || fail "man -l $page: $messages"
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME' || fail "$page renders no NAME section"
done
# The packaged vexlo-ipc has /etc/vexlo/grants compiled in: the consumer test
# runs in a mount namespace of its own whose /etc/vexlo is the package's,
# whatever the host keeps there.
if [ "$(id -u)" -eq 0 ]; then
    mkdir "$work/etc-upper" "$work/etc-work"
    unshare --mount --propagation private bash -euo pipefail -c '
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc
        rm -rf /etc/vexlo
        cp -a "$1/root/etc/vexlo" /etc/vexlo
        exec "$2" --prefix "$1/root/usr"' - "$work" "$source_dir/tests/install/consumer_test.sh" ||
        fail "the consumer test failed against the unpacked packages"

    # The 1.2.0 packages, whose libvexlo1 held vexlo-ipc, the system grants
    # file and vexlo-grants, built once from their commit in a clone of this
    # repository and kept in the build directory.
    old_commit=827d6c847d1c7aa7af5eb65070b0e895f8de3bd6
    old_dir="$build_dir/1.2.0"
    if [ "$(cat "$old_dir/commit" 2>/dev/null)" != "$old_commit" ]; then
        rm -rf "$old_dir"
        mkdir -p "$old_dir/build"
        git clone --quiet --no-checkout "$source_dir" "$old_dir/source" || fail "cannot clone $source_dir"
        git -C "$old_dir/source" -c advice.detachedHead=false checkout --quiet "$old_commit" ||
            fail "the commit of 1.2.0, $old_commit, is not in this repository's history (a shallow clone?)"
        (build_packages "$old_dir/source" "$old_dir/build")
        mv "$old_dir"/build/*.deb "$old_dir/"
        rm -rf "$old_dir/source" "$old_dir/build"
        echo "$old_commit" >"$old_dir/commit"
    fi
    "$here/dpkg_lifecycle.sh" "$build_dir" "$old_dir" || fail "dpkg's install, upgrade or purge went wrong"
    lifecycle=", installed, upgraded from 1.2.0 and purged by dpkg"
elif [ "${CI:-}" = true ]; then
    fail "the consumer test and dpkg's install need root, for a mount namespace over /etc/vexlo"
else
    echo "package check: consumer test and dpkg's install skipped: a mount namespace over /etc/vexlo needs root" >&2
    served="not tried as an application's or with dpkg (needs root)"
fi
echo "package check: ${packages[*]} $deb_version built, $lintian_summary, ${served:-usable from a scratch root}${lifecycle:-}"
