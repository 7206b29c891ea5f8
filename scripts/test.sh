#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then fuzzes every parser of outside input briefly (scripts/fuzz.sh, 10 s a target), so that
# new code that breaks one fails here.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

build=${KORVO_TEST_BUILD:-$top/build-test}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVO_SANITIZE=ON -DKORVO_TESTS=ON
cmake --build "$build" -j "$jobs"

# A sanitizer report must fail the run, leaks included.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The fuzz targets' own build (clang) meanwhile takes what CPU the tests
# leave idle: many of them wait on servers and git.  Its own process group,
# so that it ends with this script.
setsid -w nice -n 19 bash scripts/fuzz.sh 0 >"$build/fuzz-build.log" 2>&1 &
fuzz_build=$!
trap 'kill -- -"$fuzz_build" 2>/dev/null || true' EXIT

# Twice as many tests as cores: many of them spend most of their time
# waiting on servers, git and time-outs, and would leave a core idle.
test_jobs=${KORVO_TEST_JOBS:-$((2 * jobs))}
cd "$build"
ctest --output-on-failure -j "$test_jobs"

cd "$top"
if ! wait "$fuzz_build"; then
  cat "$build/fuzz-build.log"
  echo "test: the fuzz targets did not build" >&2
  exit 1
fi
# Every target briefly: a crash, leak or hang fails the run, and fuzz.sh
# prints its input in base64.
KORVO_FUZZ_JOBS=2 bash scripts/fuzz.sh 10
