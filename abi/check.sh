#!/usr/bin/env bash
# Fails when the exported symbols of libvexlo.so or the layout of any record
# they reach differ from the baseline in abi/libvexlo.abi.
# Usage: abi/check.sh [LIBRARY]   (default: build/test/src/libvexlo.so)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
library="${1:-$source_dir/build/test/src/libvexlo.so}"

# Without debug information only the symbol names could be compared.
if ! readelf -S "$library" | grep -q '\.debug_info'; then
    echo "abi check: $library has no debug information; build it with -g (the test preset does)" >&2
    exit 1
fi
if ! abidiff "$source_dir/abi/libvexlo.abi" "$library"; then
    echo "abi check: the ABI of $library differs from abi/libvexlo.abi." >&2
    echo "If the change is intended, run abi/update-baseline.sh and commit the new baseline." >&2
    exit 1
fi
echo "abi check: $library matches abi/libvexlo.abi"
