#!/usr/bin/env bash
# Benchmarks: an optimised build, then each measurement several times next
# to its reference, measured in the same run on the same data; one table of
# medians with min and max.  A figure that misses its goal is shown, never
# a failure.
#   KORVO_BENCH_QUICK=1   small sizes (and 3 runs) for a quick look
#   KORVO_BENCH_RUNS=N    runs of each measurement (default 5)
#   KORVO_BENCH_CACHE=DIR where the generated repository is kept
#   KORVO_BENCH_BUILD=DIR the optimised build (default build-bench)
#   KORVO_BENCH_JOBS=N    build jobs (default nproc)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh
# GNU time: elapsed time and peak memory of a measured command.
if [ ! -x /usr/bin/time ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends time
fi

quick=${KORVO_BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then default_runs=3; else default_runs=5; fi
runs=${KORVO_BENCH_RUNS:-$default_runs}
build=${KORVO_BENCH_BUILD:-$top/build-bench}
cache=${KORVO_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvo-bench}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_SANITIZE=OFF -DKORVO_TESTS=OFF -DKORVO_BENCH=ON
cmake --build "$build" -j "${KORVO_BENCH_JOBS:-$(nproc)}" \
    --target korvo git-remote-v9qb v9d-standin bench_rpc bench_genrepo bench_reconcile
bin=$build/bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Git as the references run it: no system or user configuration.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C

# Sizes: transfer MiB, compressed transfer MiB, round trips, the
# repository (commits, text files, binary files, MiB per binary) and the
# files of the scanned workspace.
if [ "$quick" = 1 ]; then
  mib=128 zmib=16 trips=2000 repo=(500 1000 2 2) scanfiles=2000
else
  mib=1024 zmib=128 trips=20000 repo=(20000 30000 10 8) scanfiles=20000
fi

# The generated repository, made once per size and generator and reused.
data_repo() {
  local tag dir
  tag=$(sha1sum bench/genrepo.cc | cut -c1-8)
  dir="$cache/repo-$(IFS=-; echo "${repo[*]}")-$tag.git"
  if [ ! -f "$dir/bench-complete" ]; then
    echo "bench: generating $dir (once)" >&2
    mkdir -p "$cache"
    rm -rf "$dir.tmp"
    git init -q --bare "$dir.tmp"
    "$bin/bench_genrepo" "${repo[@]}" | git -C "$dir.tmp" fast-import --quiet
    git -C "$dir.tmp" symbolic-ref HEAD refs/heads/main
    touch "$dir.tmp/bench-complete"
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

# A command's elapsed seconds and peak memory in KiB, for rows that time
# whole programs (their output goes to the log).
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/timed.log" 2>&1 || return 1
  tail -n 1 "$work/time"
}

# Median, min and max of the numbers on standard input.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR] }'
}

# The median of a file of KiB figures in MiB, or - when it is empty.
mib_of() {
  stats < "$1" | awk '$1 == "-" { print; next } { printf "%.1f\n", $1 / 1024 }'
}

# "median (min-max)" with a precision fitting the size of the numbers.
show() {
  awk -v s="$1" 'function f(x) { return x >= 100 ? sprintf("%.0f", x) : x >= 10 ? sprintf("%.1f", x) : sprintf("%.2f", x) }
    BEGIN { if (s == "-") { print "failed"; exit } split(s, a, " "); print f(a[1]) " (" f(a[2]) "-" f(a[3]) ")" }'
}

table=()
failed=0

# row WHAT UNIT GOAL -- PROJECT COMMAND -- REFERENCE COMMAND
# Each command prints its figure, optionally followed by a peak memory in
# KiB, as its last line; GOAL is the wanted ratio project/reference, such as
# ">= 0.80" or "<= 1.5", or - for none.  The two run alternately, RUNS times each.
row() {
  local what=$1 unit=$2 goal=$3
  shift 4
  local project=() reference=()
  while [ "$1" != -- ]; do project+=("$1"); shift; done
  shift
  reference=("$@")
  : > "$work/p"; : > "$work/r"; : > "$work/q"; : > "$work/pm"; : > "$work/rm"
  local i p r
  for i in $(seq "$runs"); do
    echo "bench: $what, run $i of $runs" >&2
    p=$("${project[@]}" | tail -n 1) || p=
    r=$("${reference[@]}" | tail -n 1) || r=
    if ! [[ $p =~ ^[0-9.]+( [0-9]+)?$ && $r =~ ^[0-9.]+( [0-9]+)?$ ]]; then
      echo "bench: $what: no figure (project '$p', reference '$r')" >&2
      failed=1
      continue
    fi
    set -- $p; echo "$1" >> "$work/p"; [ $# -gt 1 ] && echo "$2" >> "$work/pm"
    local pv=$1
    set -- $r; echo "$1" >> "$work/r"; [ $# -gt 1 ] && echo "$2" >> "$work/rm"
    awk -v a="$pv" -v b="$1" 'BEGIN { if (b > 0) print a / b }' >> "$work/q"
  done
  local q met peak=-
  q=$(stats < "$work/q")
  met=$(awk -v s="$q" -v g="$goal" 'BEGIN { if (s == "-" || g == "-") { print "-"; exit }
    split(s, a, " "); split(g, b, " ")
    ok = b[1] == ">=" ? a[1] >= b[2] : a[1] <= b[2]; print ok ? "yes" : "no" }')
  if [ -s "$work/pm" ] || [ -s "$work/rm" ]; then
    peak="$(mib_of "$work/pm") / $(mib_of "$work/rm")"
  fi
  table+=("| $what | $unit | $(show "$(stats < "$work/p")") | $(show "$(stats < "$work/r")") | $(show "$q") | $goal | $met | $peak |")
}

repo_dir=$(data_repo)

# ---- the rows ----

row "RPC transfer, plain: $mib MiB in 64 KiB messages, against a raw TCP copy" "MB/s" ">= 0.80" \
    -- "$bin/bench_rpc" transfer plain "$mib" -- "$bin/bench_rpc" transfer raw "$mib"
row "RPC transfer, plain with duplex flow control: $mib MiB, against a raw TCP copy" "MB/s" - \
    -- "$bin/bench_rpc" transfer duplex "$mib" -- "$bin/bench_rpc" transfer raw "$mib"
row "RPC transfer, compressed: $zmib MiB, against a raw TCP copy" "MB/s" - \
    -- "$bin/bench_rpc" transfer compress "$zmib" -- "$bin/bench_rpc" transfer raw "$zmib"
row "RPC transfer, TLS: $mib MiB, against a raw TCP copy" "MB/s" - \
    -- "$bin/bench_rpc" transfer tls "$mib" -- "$bin/bench_rpc" transfer raw "$mib"
row "RPC round trips of small messages, against a raw ping-pong" "per s" - \
    -- "$bin/bench_rpc" roundtrip rpc "$trips" -- "$bin/bench_rpc" roundtrip raw "$trips"

"$bin/bench_reconcile" make "$work/workspace" "$scanfiles"
row "Reconcile add scan with sizes and digests: $scanfiles files, against find | xargs md5sum" "s" - \
    -- "$bin/bench_reconcile" scan "$work/workspace" -- "$bin/bench_reconcile" reference "$work/workspace"

# ---- the table ----

pack=$(du -sm "$repo_dir/objects/pack" | cut -f1)
echo
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/^Mem:/ { print $2 }') GiB memory; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Build: $(git rev-parse --short HEAD 2>/dev/null || echo unknown), Release; $runs runs of each figure, median (min-max); ratio = project / reference"
echo "Data: ${repo[0]} commits, $(git -C "$repo_dir" ls-tree -r main | wc -l) files, pack $pack MiB ($repo_dir)"
echo
echo "| what | unit | this project | reference | ratio | goal | met | peak MiB (project / reference) |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${table[@]}"
exit "$failed"
