#!/usr/bin/env bash
# Fails when the exported symbols of a library listed in abi/interfaces, or
# the layout of any record they reach, differ from its baseline in abi/.
# Usage: abi/check.sh [BUILD_DIR]   (default: build/test, built with -g)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$source_dir/build/test}"

status=0
while read -r baseline library; do
    case "$baseline" in '' | '#'*) continue ;; esac
    library="$build_dir/$library"
    # Without debug information only the symbol names could be compared.
    if ! readelf -S "$library" | grep -q '\.debug_info'; then
        echo "abi check: $library has no debug information; build it with -g (the test preset does)" >&2
        exit 1
    fi
    if abidiff "$source_dir/abi/$baseline" "$library"; then
        echo "abi check: $library matches abi/$baseline"
    else
        echo "abi check: the ABI of $library differs from abi/$baseline." >&2
        status=1
    fi
done <"$source_dir/abi/interfaces"
if [ "$status" -ne 0 ]; then
    echo "If the change is intended, run abi/update-baseline.sh and commit the new baseline." >&2
fi
exit "$status"
