#!/usr/bin/env bash
# Runs the tests of the code that works on several threads under
# ThreadSanitizer, in a build folder of its own (ThreadSanitizer cannot
# share one with AddressSanitizer).  Arguments are passed to the test
# program; the default filter picks the multi-threaded tests.
#
# Environment: KORVO_TSAN_BUILD (build folder), KORVO_TSAN_FILTER (gtest
# filter).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${KORVO_TSAN_BUILD:-$top/build-tsan}
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
filter=${KORVO_TSAN_FILTER:-'MatchTest.*:ParallelTransferTest.*'}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVO_TSAN=ON \
  -DKORVO_TESTS=ON -DKORVO_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target client_tests
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  "$build/tests/client_tests" --gtest_filter="$filter" "$@"
