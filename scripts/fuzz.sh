#!/usr/bin/env bash
# Fuzzes every parser of outside input: builds each target of
# tests/fuzz/targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in its own build folder and runs it for SECONDS
# (default 60; 0 only builds them).  The seeds in tests/fuzz/corpus/<target> are read, never
# written; a run's grown corpus stays in the build folder.
#
# A target that fails leaves its input in <build>/crashes/<target>/ and its
# output in <build>/logs/<target>.log, and prints the report and the input
# (base64) too.  Minimise it with
#   <build>/tests/fuzz/fuzz_<target> -minimize_crash=1 -runs=10000 CRASH
# fix the fault, and add the input to tests/fuzz/corpus/<target>/ so the
# ordinary test run replays it from then on.
#
# Environment: KORVO_FUZZ_BUILD (build folder), KORVO_FUZZ_PREBUILT (1: use
# the targets already built there), KORVO_FUZZ_JOBS (targets run at once,
# default 2), KORVO_FUZZ_TARGETS (names to run, default all).
set -euo pipefail
seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh

build=${KORVO_FUZZ_BUILD:-$top/build-fuzz}
jobs=${KORVO_FUZZ_JOBS:-2}
build_jobs=$(nproc)
[ "$build_jobs" -gt 4 ] && build_jobs=4

# KORVO_FUZZ_PREBUILT=1: KORVO_FUZZ_BUILD already holds the targets (the
# test run's build, scripts/test.sh).
if [ "${KORVO_FUZZ_PREBUILT:-0}" != 1 ]; then
  # Line tables are all a report's stack needs; full debug information only
  # makes the build and its links slower.
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O1" \
    -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" \
    -DKORVO_SANITIZE=ON -DKORVO_FUZZ=ON -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$build_jobs" --target fuzz_targets
fi
[ "$seconds" -eq 0 ] && exit 0

targets=${KORVO_FUZZ_TARGETS:-$(cd tests/fuzz/targets && ls *.cc | sed 's/\.cc$//')}
mkdir -p "$build/logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Targets that read the environment or write files get a private one.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvo-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

run_one() {
  local name=$1
  local program="$build/tests/fuzz/fuzz_$name"
  local grown="$build/corpus/$name" crashes="$build/crashes/$name"
  local log="$build/logs/$name.log" started="$scratch/$name.started"
  mkdir -p "$grown" "$crashes" "$scratch/$name"
  touch "$started"
  # One input that runs over 10 s is a hang.
  if HOME="$scratch/$name" TMPDIR="$scratch/$name" "$program" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$grown" "$top/tests/fuzz/corpus/$name" \
      >"$log" 2>&1; then
    echo "fuzz: $name clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "$log" | grep -o '[0-9]*$') runs)"
  else
    # Everything needed to reproduce it where only this output is kept (CI):
    # the report and each input this run left (crash, leak, timeout, oom).
    {
      echo "fuzz: $name FAILED: see $log and $crashes/"
      grep -m1 -B2 -A30 -E '^==[0-9]+==|runtime error:|ERROR: libFuzzer' "$log" || tail -n 40 "$log"
      find "$crashes" -type f -newer "$started" | sort | while read -r input; do
        echo "fuzz: $name input $(basename "$input"), base64:"
        base64 -w 0 "$input"
        echo
      done
    } | flock "$scratch/.report" cat
    return 1
  fi
}

failed=0
running=0
for name in $targets; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done

count=$(echo $targets | wc -w)
echo "fuzz: $count targets, $failed failed"
[ "$failed" -eq 0 ]
