#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then fuzzes every parser of outside input briefly (scripts/fuzz.sh, 10 s a target), so that
# new code that breaks one fails here.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

build=${KORVO_TEST_BUILD:-$top/build-check}
jobs=$(nproc)

# One clang build serves the tests and the fuzzing: the fuzz targets are
# libFuzzer programs, which ctest also runs over their seeds.  clang's
# sanitized programs also start in half the time of GCC's (far fewer
# check records for AddressSanitizer to register and LeakSanitizer to
# scan), and the tests start thousands of them.  Line tables are all a
# report's stack needs.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O0" -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O0" \
  -DKORVO_SANITIZE=ON -DKORVO_FUZZ=ON -DKORVO_TESTS=ON -DKORVO_WERROR=ON
cmake --build "$build" -j "$jobs"

# A sanitizer report must fail the run, leaks included.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Twice as many tests as cores: many of them spend most of their time
# waiting on servers, git and time-outs, and would leave a core idle.
test_jobs=${KORVO_TEST_JOBS:-$((2 * jobs))}
(cd "$build" && ctest --output-on-failure -j "$test_jobs")

# Every target briefly: a crash, leak or hang fails the run, and fuzz.sh
# prints its input in base64.
KORVO_FUZZ_BUILD="$build" KORVO_FUZZ_PREBUILT=1 KORVO_FUZZ_JOBS=2 bash scripts/fuzz.sh 10
