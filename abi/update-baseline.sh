#!/usr/bin/env bash
# Rewrites abi/libvexlo.abi from a fresh build of the library with debug
# information. Run it only for an intended change of the ABI, and commit the
# result together with that change.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset test >/dev/null
cmake --build --preset test --target vexlo
# Source paths are written relative to the checkout, so the baseline does not
# depend on where it was made.
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    --exported-interfaces-only build/test/src/libvexlo.so |
    sed "s|path='$PWD/|path='|" >abi/libvexlo.abi
echo "wrote abi/libvexlo.abi"
