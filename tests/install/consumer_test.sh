#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds a small C application
# against the installed tree twice (CMake's find_package and pkg-config) and
# runs both against the installed library and the vexlo-ipc beside it.
# Usage: consumer_test.sh [BUILD_DIR]   (default: build/test)
#        consumer_test.sh --prefix PREFIX   (a tree installed already, such as
#                                            unpacked packages' ROOT/usr)
# With --prefix the test writes into PREFIX (a vexlo.ext beside the library,
# removed again): give it a scratch copy.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
installed_prefix=""
if [ "${1:-}" = --prefix ]; then
    installed_prefix="$(cd "${2:?--prefix needs a directory}" && pwd)"
else
    build_dir="$(cd "${1:-$source_dir/build/test}" && pwd)"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
    echo "consumer test: $*" >&2
    exit 1
}

if [ -n "$installed_prefix" ]; then
    prefix="$installed_prefix"
else
    prefix="$work/prefix"
    cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log"; fail "install failed"; }
fi
libdir="$(dirname "$(find "$prefix" -name 'libvexlo.so.*.*.*' -print -quit)")"
[ -d "$libdir" ] || fail "no libvexlo.so.MAJOR.MINOR.PATCH installed"

# The library with its SONAME links, vexlo-ipc beside it, the headers and
# both package files; no test or benchmark program.
[ "$(readlink "$libdir/libvexlo.so")" = libvexlo.so.1 ] || fail "libvexlo.so does not link to libvexlo.so.1"
version="$(sed -n 's/^project(vexlo VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")"
[ "$(readlink "$libdir/libvexlo.so.1")" = "libvexlo.so.$version" ] ||
    fail "libvexlo.so.1 does not link to libvexlo.so.$version"
for file in "$libdir/vexlo-ipc" "$prefix/include/vexlo.h" "$libdir/pkgconfig/vexlo.pc" \
    "$libdir/cmake/vexlo/vexloConfig.cmake" "$libdir/cmake/vexlo/vexloConfigVersion.cmake"; do
    [ -e "$file" ] || fail "missing $file"
done
[ -x "$libdir/vexlo-ipc" ] || fail "vexlo-ipc is not executable"
if [ -e "$source_dir/include/vexlo_ext.h" ]; then
    [ -e "$prefix/include/vexlo_ext.h" ] || fail "missing vexlo_ext.h"
fi
if find "$prefix" \( -iname '*test*' -o -iname '*bench*' \) | grep .; then
    fail "tests or benchmarks were installed"
fi

# Built once through find_package ...
cmake -S "$source_dir/tests/install/consumer" -B "$work/with-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "find_package build did not configure"; }
cmake --build "$work/with-cmake" >"$work/build.log" || { cat "$work/build.log"; fail "find_package build failed"; }

# ... and once through pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The vexlo.pc of a /usr installation names /usr itself: unpacked packages
# in a scratch root are read with that root as pkg-config's sysroot.
if [ -n "$installed_prefix" ] && [ "$installed_prefix" != /usr ] &&
    [ "$(pkg-config --variable=prefix vexlo)" = /usr ]; then
    export PKG_CONFIG_SYSROOT_DIR="${installed_prefix%/usr}"
fi
[ "$(pkg-config --modversion vexlo)" = "$version" ] || fail "vexlo.pc has the wrong version"
mkdir "$work/with-pkg-config"
# shellcheck disable=SC2046  # pkg-config prints several flags
cc -std=c99 -Wall -Wextra -pedantic -Werror "$source_dir/tests/install/consumer.c" \
    -o "$work/with-pkg-config/consumer" $(pkg-config --cflags --libs vexlo) \
    -Wl,-rpath,"$(pkg-config --variable=libdir vexlo)"

# The installed vexlo-ipc reads the system grants file compiled into it. The
# answers below are the user's file's only where its directory is missing
# (an existing directory without the file denies everything) or the file
# lets users' files decide, as the package's own does: a build of the test
# preset has its own in its build tree, and check_packages.sh puts the
# package's in place in a mount namespace of its own.
system_grants="$("$libdir/vexlo-ipc" --help 2>&1 </dev/null | grep -o '([^()]*/vexlo/grants)' | head -1 | tr -d '()')" || true
[ -n "$system_grants" ] || fail "vexlo-ipc --help names no system grants file"
if [ -d "${system_grants%/*}" ] &&
    [ "$(grep -v '^[[:space:]]*\(#\|$\)' "$system_grants" 2>/dev/null)" != "@user-grants allow" ]; then
    fail "the installed vexlo-ipc decides by this machine's $system_grants: test a build of the test preset, or the packages through tests/packaging/check_packages.sh"
fi

# A cache root with both subdirectories, a grants file, and a home directory
# that is not the real one.
root="$work/root"
mkdir -p "$root/cache" "$root/locks" "$work/home"
grants="$work/grants"
export VEXLO_CACHED_LICENSES_LOCATION="$root" VEXLO_GRANTS_FILE="$grants" HOME="$work/home"
unset VEXLO_INT_TEST_MODE

expect_field() { # output field expected
    local actual
    actual="$(grep -m1 "^$2=" <<<"$1" | cut -d= -f2-)"
    [ "$actual" = "$3" ] || fail "$2 is '$actual', expected '$3' in:
$1"
}

for consumer in "$work/with-cmake/consumer" "$work/with-pkg-config/consumer"; do
    # Each program must run the installed library, not one from the build tree.
    loaded="$(ldd "$consumer" | awk '$1 == "libvexlo.so.1" { print $3 }')"
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/libvexlo.so.1")" ] ||
        fail "$consumer loads '$loaded', not $libdir/libvexlo.so.1"
    rm -rf "${root:?}/cache/"* "${root:?}/locks/"*
    printf 'feature.alpha 7 8 9 granted-alpha second-alpha\n' >"$grants"

    granted="$("$consumer" feature.alpha user)"
    expect_field "$granted" status 0
    expect_field "$granted" value1 7
    expect_field "$granted" text1 granted-alpha

    unknown="$("$consumer" feature.unknown user)"
    expect_field "$unknown" status 100

    # With the grant withdrawn, the same request is still answered: from the
    # cache entry vexlo-ipc wrote for the first one.
    : >"$grants"
    cached="$("$consumer" feature.alpha user)"
    [ "$cached" = "$granted" ] || fail "second request not answered from the cache:
$cached"
    [ -z "$(ls -A "$root/locks")" ] || fail "a lock file was left behind"
done
# The installed example external library, named by a vexlo.ext beside the
# installed library with a path relative to it.
if [ -d "$source_dir/examples/grant_list" ]; then
    [ -e "$libdir/vexlo/examples/libgrant_list.so" ] || fail "the example external library was not installed"
    printf 'vexlo/examples/libgrant_list.so\nEXT_ONLY\n' >"$libdir/vexlo.ext"
    printf 'feature.beta 60\n' >"$work/grant-list"
    external="$(GRANT_LIST_FILE="$work/grant-list" "$consumer" feature.beta user)"
    expect_field "$external" status 0
    expect_field "$external" text1 feature.beta
    expect_field "$external" value2 60
    rm "$libdir/vexlo.ext"
fi
echo "consumer test: find_package and pkg-config builds answered by the installed library"
