#!/usr/bin/env bash
# Rewrites the baselines in abi/ from a fresh build with debug information.
# Run it only for an intended change of the ABI, and commit the result
# together with that change.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset test >/dev/null
cmake --build --preset test
while read -r baseline library; do
    case "$baseline" in '' | '#'*) continue ;; esac
    # Source paths are written relative to the checkout, so a baseline does
    # not depend on where it was made.
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
        --exported-interfaces-only "build/test/$library" |
        sed "s|path='$PWD/|path='|" >"abi/$baseline"
    echo "wrote abi/$baseline"
done <abi/interfaces
