#!/usr/bin/env bash
# Runs the test binaries of a build under Valgrind's memcheck: any invalid
# read or write, use of uninitialised memory or definite leak fails.
#   tests/reliability/memcheck.sh BUILD_DIR
# Left out: the failure-injection binaries, which replace the allocator and
# system calls themselves; the tests that interpose free() to watch it; a
# test that needs the descriptor limit to itself (Valgrind keeps descriptors
# of its own); and one whose outcome depends on whether a child that cannot
# run has ended before the request is written, which Valgrind's slowness
# tips the other way.
set -euo pipefail
build="${1:?build directory}"
skip_binaries='vexlo_alloc_failure_tests|vexlo_eintr_tests|vexlo_stress_tests'
skip_tests='Cleanup.FreesBlocksInOrderAndOnlyWhereSizesSaySo:Exchange.PipesCannotBeOpened:Exchange.SigchldMaskOnEntryIsKept'

status=0
while IFS= read -r binary; do
  name=$(basename "$binary")
  if [[ "$name" =~ ^($skip_binaries)$ ]]; then continue; fi
  log="$build/memcheck-$name.log"
  if valgrind -q --error-exitcode=97 --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite --track-fds=no --child-silent-after-fork=no \
      "$binary" --gtest_filter="-$skip_tests" >"$log" 2>&1; then
    echo "memcheck $name: clean ($(grep -c '^\[       OK \]' "$log") tests)"
  else
    echo "memcheck $name: FAILED, see $log"
    grep -E '==[0-9]+==|FAILED' "$log" | head -40 || true
    status=1
  fi
done < <(find "$build/tests" -type f -name '*_tests' -perm -u+x | sort)
exit $status
