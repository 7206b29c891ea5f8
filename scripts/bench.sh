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
#   KORVO_BENCH_PREBUILT=1 measure the programs already in KORVO_BENCH_BUILD
#                         (such as a copy of an older build) without building
#   KORVO_BENCH_ONLY=RE   only the rows whose text matches the regular expression
#                         (each makes what it needs of the rows left out)
#   KORVO_BENCH_TRACE=DIR korvo on the server side runs under strace instead of
#                         the peak meter, one file per request in DIR (their
#                         timings are then not comparable); the options:
#   KORVO_BENCH_STRACE="-ttt -e trace=execve,connect,exit_group" by default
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

if [ "${KORVO_BENCH_PREBUILT:-0}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_SANITIZE=OFF -DKORVO_TESTS=OFF -DKORVO_BENCH=ON
  cmake --build "$build" -j "${KORVO_BENCH_JOBS:-$(nproc)}" \
      --target korvo git-remote-v9qb v9d-standin korvo-client-tool bench_rpc bench_genrepo bench_delivery bench_peak bench_reconcile bench_lfsupload
fi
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
# The repository of the quick sizes: the full run clones it through korvo
# too, for korvo's peak memory at two sizes.
small_repo=(500 1000 2 2)
# Files delivered to the client: a large one and a small one, MiB.
fmib=$mib smib=10

# The generated repository of the sizes given (commits, text files, binary
# files, MiB per binary), made once per size and generator and reused.
data_repo() {
  local tag dir
  tag=$(sha1sum bench/genrepo.cc | cut -c1-8)
  dir="$cache/repo-$(IFS=-; echo "$*")-$tag.git"
  if [ ! -f "$dir/bench-complete" ]; then
    echo "bench: generating $dir (once)" >&2
    mkdir -p "$cache"
    rm -rf "$dir.tmp"
    git init -q --bare "$dir.tmp"
    "$bin/bench_genrepo" "$@" | git -C "$dir.tmp" fast-import --quiet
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
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/time" "$@" > "$work/timed.log" 2>&1 || { cat "$work/timed.log" >&2; return 1; }
  t1=$(date +%s%N)
  awk -v t="$(( t1 - t0 ))" -v m="$(tail -n 1 "$work/time")" 'BEGIN { printf "%.4f %d\n", t / 1e9, m }'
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
  [[ $what =~ ${KORVO_BENCH_ONLY:-.} ]] || return 0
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
  table+=("| ${what//|/\\|} | $unit | $(show "$(stats < "$work/p")") | $(show "$(stats < "$work/r")") | $(show "$q") | $goal | $met | $peak |")
}

repo_dir=$(data_repo "${repo[@]}")

# ---- the rows ----

row "RPC transfer, plain: $mib MiB in 64 KiB messages, against a raw TCP copy" "MB/s" ">= 0.80" \
    -- "$bin/bench_rpc" transfer plain "$mib" -- "$bin/bench_rpc" transfer raw "$mib"
row "RPC transfer, plain with duplex flow control: $mib MiB, against a raw TCP copy" "MB/s" - \
    -- "$bin/bench_rpc" transfer duplex "$mib" -- "$bin/bench_rpc" transfer raw "$mib"
row "RPC transfer, compressed: $zmib MiB, against a raw TCP copy" "MB/s" - \
    -- "$bin/bench_rpc" transfer compress "$zmib" -- "$bin/bench_rpc" transfer raw "$zmib"
row "RPC transfer, TLS: $mib MiB, against a raw TCP copy" "MB/s" ">= 0.60" \
    -- "$bin/bench_rpc" transfer tls "$mib" -- "$bin/bench_rpc" transfer raw "$mib"
row "RPC round trips of small messages, against a raw ping-pong" "per s" ">= 0.50" \
    -- "$bin/bench_rpc" roundtrip rpc "$trips" -- "$bin/bench_rpc" roundtrip raw "$trips"

row "File delivery by the stand-in: $fmib MiB into a client folder, against a raw loopback copy" "MB/s" ">= 0.50" \
    -- "$bin/bench_delivery" standin "$fmib" -- "$bin/bench_delivery" raw "$fmib"
row "File delivery by the stand-in: $smib MiB (the client's peak against the row above), against a raw copy" "MB/s" ">= 0.50" \
    -- "$bin/bench_delivery" standin "$smib" -- "$bin/bench_delivery" raw "$smib"

# The stand-in with the data repository in a depot, and git-remote-v9qb
# configured as in scripts/demo.sh.  The depot repository is a local clone
# of the cached one (hard links: instant), and the reference clones it too.
server=$work/server
"$build/v9d-standin" init "$server" > /dev/null
printf 'service-password\n' | "$build/v9d-standin" admin "$server" user add korvo-user > /dev/null
printf 'bench-password\n' | "$build/v9d-standin" admin "$server" user add alice > /dev/null
"$build/v9d-standin" admin "$server" depot add repos --type graph > /dev/null
depot=$server/repos/repos/data.git
git clone -q --bare "$repo_dir" "$depot"
"$build/v9d-standin" serve "$server" --port 127.0.0.1:0 > "$work/serve.out" 2> "$work/serve.err" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/serve.out")
cat > "$work/korvo.json" <<JSON
{
  "korvo": {
    "log": {"levels": ["0"]},
    "reposDir": "$work",
    "v9Port": "127.0.0.1:$port",
    "v9TicketsFile": "$work/tickets",
    "v9TrustFile": "$work/trust",
    "authKeysFile": "$work/authorized_keys",
    "gitExecPath": "/usr/lib/git-core",
    "envPath": "/usr/bin:/bin",
    "authGroup": "git",
    "serverId": "korvo-bench"
  },
  "v9qb": {"log": {"levels": ["0"]}}
}
JSON
# git finds the helper through a wrapper that notes its own peak memory.
mkdir -p "$work/wrap" "$work/home"
printf '#!/bin/sh\nexec "%s" "%s" "%s" "$@"\n' "$bin/bench_peak" "$work/helper-peak" "$build/git-remote-v9qb" \
    > "$work/wrap/git-remote-v9qb"
chmod +x "$work/wrap/git-remote-v9qb"
url="v9qb://alice@127.0.0.1:$port/repos/data"

# The largest figure of a field in a file of bench_peak lines (its own
# peak, the largest of its tree), or nothing.
largest() { [ -s "$1" ] || return 0; cut -d' ' -f"$2" "$1" | sort -n | tail -n 1; }
# A command through the helper: its seconds, then the helper's peak KiB.
helper_timed() {
  : > "$work/helper-peak"
  local t
  t=$(PATH="$work/wrap:$PATH" HOME="$work/home" KORVO_CONFIG="$work/korvo.json" \
      V9PASSWD=service-password timed "$@") || return 1
  local peak
  peak=$(largest "$work/helper-peak" 1)
  if [[ $peak =~ ^[0-9]+$ ]]; then echo "${t% *} $peak"; else echo "${t% *}"; fi
}
# The helper keeps its fetch lock file in its working folder, and takes a
# bare repository's folder without ".git" at the end for another one.
# REPO: another repository of the depot than the data one.
helper_clone() {
  rm -rf "$work/hclone.git"
  (cd "$work" && helper_timed git clone -q --bare -b main "${url%/data}/${1:-data}" hclone.git)
}
plain_clone() { rm -rf "$work/pclone.git"; (cd "$work" && timed git clone -q --no-local --bare -b main "$depot" pclone.git); }
row "Clone through git-remote-v9qb of the data repository, against git clone --no-local --bare of the depot's repository" \
    "s" "<= 1.5" -- helper_clone -- plain_clone

# No-op fetches into the last clones (made here when the clone row was
# left out), after one that brings the refs.
refspec='+refs/heads/*:refs/remotes/origin/*'
helper_fetch() { helper_timed git -C "$work/hclone.git" fetch -q origin "$refspec"; }
plain_fetch() { timed git -C "$work/pclone.git" fetch -q origin "$refspec"; }
noop_what="No-op fetch through git-remote-v9qb, against plain Git's no-op fetch"
if [[ $noop_what =~ ${KORVO_BENCH_ONLY:-.} ]]; then
  { [ -d "$work/hclone.git" ] || helper_clone > /dev/null; } &&
      { [ -d "$work/pclone.git" ] || plain_clone > /dev/null; } &&
      helper_fetch > /dev/null && plain_fetch > /dev/null || failed=1
fi
row "$noop_what" "s" "<= 2" -- helper_fetch -- plain_fetch

# A developer's clone (with a work tree) through the helper and one of plain
# Git, both of the whole data repository; before each fetch through the
# helper one new commit lands on each of three branches that neither clone
# has checked out, and plain Git then fetches the same change.
incremental="Fetch into a clone of one new commit on each of three branches not checked out"
if [[ $incremental =~ ${KORVO_BENCH_ONLY:-.} ]]; then
  for b in 1 2 3; do git -C "$depot" branch -f "bench-side-$b" "main~$((b * 10))"; done
  rm -rf "$work/hwork" "$work/pwork"
  (cd "$work" && helper_timed git clone -q "$url" hwork > /dev/null) || failed=1
  git clone -q --no-local "$depot" "$work/pwork" || failed=1
fi
# A new commit on each side branch of the depot: one new file beside the
# branch's own.
side_commits() {  # [REPO], the depot's by default; it may be the service account's
  local repo=${1:-$depot} b blob tree commit
  for b in 1 2 3; do
    blob=$(echo "change $b $(date +%s%N)" | git -c safe.directory="$repo" -C "$repo" hash-object -w --stdin)
    tree=$( { git -c safe.directory="$repo" -C "$repo" ls-tree "bench-side-$b" | grep -v "	bench-change-$b\$" || true
              printf '100644 blob %s\tbench-change-%s\n' "$blob" "$b"; } | git -c safe.directory="$repo" -C "$repo" mktree)
    # Git runs without the user's configuration here: the identity is given.
    commit=$(GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench \
        GIT_COMMITTER_EMAIL=bench@example.com git -c safe.directory="$repo" -C "$repo" commit-tree -p "bench-side-$b" \
        -m "bench change $b" "$tree") || return 1
    git -c safe.directory="$repo" -C "$repo" update-ref "refs/heads/bench-side-$b" "$commit" || return 1
  done
}
# FIGURE (bytes or s): the helper's fetch of new side commits; the bytes are
# the pack it brought.
incremental_helper() {
  side_commits || return 1
  local packs=$work/hwork/.git/objects/pack t
  ls "$packs" | sort > "$work/packs-before"
  t=$(helper_timed git -C "$work/hwork" fetch -q origin) || return 1
  if [ "$1" = s ]; then echo "$t"; return; fi
  ls "$packs" | sort | comm -13 "$work/packs-before" - | grep '\.pack$' |
      (cd "$packs" && xargs -r stat -c %s) | awk '{ s += $1 } END { print s + 0 }'
}
# The same through plain Git; the bytes are the pack it received.
incremental_plain() {
  rm -f "$work/ptrace"
  local t
  t=$(GIT_TRACE_PACKFILE="$work/ptrace" timed git -C "$work/pwork" fetch -q origin) || return 1
  if [ "$1" = s ]; then echo "$t"; else stat -c %s "$work/ptrace"; fi
}
row "$incremental: bytes received, against plain Git's fetch of the same change" "bytes" "<= 1.5" \
    -- incremental_helper bytes -- incremental_plain bytes
row "$incremental: time, against plain Git's fetch of the same change" "s" "<= 2" \
    -- incremental_helper s -- incremental_plain s

# ---- korvo ----
# The repository service on loopback as scripts/demo.sh sets it up: our own
# Apache (korvo as the CGI) and sshd (korvo as the forced command), both as
# the service account, in front of the same stand-in.  Plain Git serves
# korvo's own cached repositories beside it: git http-backend under the same
# Apache (URLs below /plain/) and git-upload-pack as the forced command of a
# second key.  Each server-side program runs under bench_peak, which notes
# its own peak and that of the largest process of its tree.
"$build/v9d-standin" admin "$server" graph-perm add admin user korvo-user //... > /dev/null
"$build/v9d-standin" admin "$server" graph-perm add create-repo user alice //repos/... > /dev/null
served_repos=(data)
if [ "$quick" != 1 ]; then
  git clone -q --bare "$(data_repo "${small_repo[@]}")" "$server/repos/repos/small.git"
  served_repos+=(small)
fi
for name in "${served_repos[@]}"; do
  "$build/v9d-standin" admin "$server" repo set "//repos/$name" Owner=alice DefaultBranch=main > /dev/null
done
lb=$top/scripts/loopback.sh
state=$(bash "$lb" create --owner $$)
trap 'bash "$lb" stop "$state" || true; kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
. "$top/scripts/service.sh"
loopback_facts "$state"
service_setup "$build" "$port" service-password
peaks=$LOOPBACK_VAR/peak
mkdir -p "$peaks"
: > "$peaks/korvo"; : > "$peaks/helper"; : > "$peaks/plain"

# The programs and their wrappers, in the folder first on the service's PATH.
install -m 0755 "$build/korvo" "$bin/bench_peak" "$LOOPBACK_BIN/"
install -m 0755 "$build/git-remote-v9qb" "$LOOPBACK_BIN/git-remote-v9qb.real"
wrapper() {
  printf '#!/bin/sh\n%s\n' "$2" > "$LOOPBACK_BIN/$1"
  chmod 0755 "$LOOPBACK_BIN/$1"
}
# korvo's starter in the CGI and the forced command: the peak meter, or
# strace (a timeline of the programs korvo runs and its connections).  The
# meter traces its program too, so under strace the helper runs bare.
korvo_run="bench_peak $peaks/korvo"
helper_run="$LOOPBACK_BIN/bench_peak $peaks/helper"
if [ -n "${KORVO_BENCH_TRACE:-}" ]; then
  mkdir -p "$KORVO_BENCH_TRACE"
  chmod 1777 "$KORVO_BENCH_TRACE"
  korvo_run="$(command -v strace) -f -qq ${KORVO_BENCH_STRACE:--ttt -e trace=execve,connect,exit_group} -o $KORVO_BENCH_TRACE/korvo.\$\$"
  helper_run=
fi
wrapper git-remote-v9qb "exec $helper_run $LOOPBACK_BIN/git-remote-v9qb.real \"\$@\""
wrapper korvo-cgi "exec $korvo_run $LOOPBACK_BIN/korvo"
wrapper plain-cgi "export GIT_PROJECT_ROOT=$LOOPBACK_REPOS GIT_HTTP_EXPORT_ALL=1
exec $LOOPBACK_BIN/bench_peak $peaks/plain $git_exec/git-http-backend"
# Plain Git's forced command: upload-pack of the cached repository that
# the client names ("git-upload-pack '/repos/NAME.git'"), or receive-pack
# of a repository of the push rows ("git-receive-pack '/push/NAME.git'").
wrapper plain-git-ssh "program=\${SSH_ORIGINAL_COMMAND%% *}
repo=\${SSH_ORIGINAL_COMMAND#* }
repo=\${repo#\\'}; repo=\${repo%\\'}
case \$program:\$repo in
*..*) ;;
git-upload-pack:/repos/[a-z]*.git) exec $LOOPBACK_BIN/bench_peak $peaks/plain $git_exec/git-upload-pack $LOOPBACK_REPOS\$repo ;;
git-receive-pack:/push/[a-z]*.git) exec $LOOPBACK_BIN/bench_peak $peaks/plain $git_exec/git-receive-pack $LOOPBACK_REPOS\$repo ;;
esac
echo \"not served: \$SSH_ORIGINAL_COMMAND\" >&2
exit 1"
ssh-keygen -q -t ed25519 -N '' -C plain -f "$LOOPBACK_STATE/client/id_plain"
options=restrict,no-pty,no-port-forwarding,no-X11-forwarding,no-agent-forwarding,no-user-rc
{
  printf 'command="export KORVO_CONFIG=%s; export GIT_EXEC_PATH=%s; export PATH=%s; exec %s korvo --user=alice",%s %s\n' \
      "$config" "$git_exec" "$LOOPBACK_SERVICE_PATH" "${korvo_run//\\/}" "$options" "$LOOPBACK_CLIENT_KEY"
  printf 'command="exec %s",%s %s\n' "$LOOPBACK_BIN/plain-git-ssh" "$options" "$(cat "$LOOPBACK_STATE/client/id_plain.pub")"
} > "$LOOPBACK_AUTHORIZED_KEYS"
chmod 0600 "$LOOPBACK_AUTHORIZED_KEYS"
# The references of the LFS rows: a CGI that copies the request body to a
# file, and the same Apache serving a file as it is.
wrapper copy-body "cat > $LOOPBACK_VAR/tmp/copied-body
printf 'Status: 200 OK\\r\\n\\r\\n'"
wrapper copy-cgi "exec $LOOPBACK_BIN/bench_peak $peaks/plain $LOOPBACK_BIN/copy-body"
mkdir -p "$LOOPBACK_VAR/static" "$LOOPBACK_VAR/tmp"
chown -R "$LOOPBACK_ACCOUNT:$LOOPBACK_ACCOUNT" "$LOOPBACK_VAR"
bash "$lb" start "$state" --cgi korvo-cgi --script-alias "plain=$LOOPBACK_BIN/plain-cgi" \
    --script-alias "copy=$LOOPBACK_BIN/copy-cgi" --static "static=$LOOPBACK_VAR/static" \
    --cgi-env "KORVO_CONFIG=$config"
loopback_facts "$state"
mapfile -t client_env < "$LOOPBACK_STATE/client/env"
plain_ssh=${LOOPBACK_GIT_SSH_COMMAND/client\/id_ed25519/client/id_plain}

korvo_url() {  # TRANSPORT REPO
  if [ "$1" = http ]; then echo "${LOOPBACK_HTTP_URL/:\/\//://alice:bench-password@}/repos/$2.git"
  else echo "$LOOPBACK_SSH_URL/repos/$2.git"; fi
}
plain_url() {
  if [ "$1" = http ]; then echo "$LOOPBACK_HTTP_URL/plain/repos/$2.git"
  else echo "$LOOPBACK_SSH_URL/repos/$2.git"; fi
}
# served korvo|plain COMMAND: git as a client of the servers (for plain
# with plain Git's key), timed; prints the seconds and the peak KiB of the
# server side: korvo's own for korvo, the largest process for plain Git.  korvo's tree and the helper's
# peaks go to $work/extra for the peak table.
served() {
  local who=$1 t peak
  shift
  : > "$peaks/korvo"; : > "$peaks/helper"; : > "$peaks/plain"
  if [ "$who" = plain ]; then
    t=$(timed env -i "${client_env[@]}" GIT_SSH_COMMAND="$plain_ssh" "$@") || return 1
    peak=$(largest "$peaks/plain" 2)
    echo "${t% *}${peak:+ $peak}"
  else
    t=$(timed env -i "${client_env[@]}" "$@") || return 1
    local tree helper
    tree=$(largest "$peaks/korvo" 2)
    helper=$(largest "$peaks/helper" 1)
    echo "${tree:--} ${helper:--}" >> "$work/extra"
    # No peak under strace.
    peak=$(largest "$peaks/korvo" 1)
    echo "${t% *}${peak:+ $peak}"
  fi
}
served_clone() {  # korvo|plain TRANSPORT REPO [cold]
  local dir=$work/$1-$2-$3.git
  rm -rf "$dir"
  [ "${4:-}" = cold ] && rm -rf "$LOOPBACK_REPOS/repos/$3.git"
  if [ "$1" = korvo ]; then served korvo git clone -q --bare -b main "$(korvo_url "$2" "$3")" "$dir"
  else served plain git clone -q --bare -b main "$(plain_url "$2" "$3")" "$dir"; fi
}
served_fetch() {  # korvo|plain TRANSPORT REPO
  served "$1" git -C "$work/$1-$2-$3.git" fetch -q origin "$refspec"
}

peak_table=()
# korvo_row WHAT GOAL -- COMMAND -- REFERENCE: a row of seconds, then the
# medians of korvo's peaks for the peak table.
korvo_row() {
  local what=$1
  [[ $what =~ ${KORVO_BENCH_ONLY:-.} ]] || return 0
  : > "$work/extra"
  row "$@"
  awk '$1 ~ /^[0-9]+$/ { print $1 }' "$work/extra" > "$work/tree"
  awk '$2 ~ /^[0-9]+$/ { print $2 }' "$work/extra" > "$work/helper"
  peak_table+=("| $what | $(mib_of "$work/pm") | $(mib_of "$work/tree") | $(mib_of "$work/helper") | $(mib_of "$work/rm") |")
}

for name in "${served_repos[@]}"; do
  # The first sync makes korvo's cached repository.
  env -i "${client_env[@]}" git ls-remote "$(korvo_url http "$name")" > /dev/null || failed=1
  size=
  [ "$name" = small ] && size=", small repository"
  # A warm clone over HTTP is three requests: on a small repository their
  # fixed cost weighs more than on the data repository.
  warm_goal="<= 1.05"
  [ "$quick" = 1 ] || [ "$name" = small ] && warm_goal="<= 1.3"
  korvo_row "Clone through korvo over HTTP, warm cache$size, against git http-backend under the same Apache" "s" "$warm_goal" \
      -- served_clone korvo http "$name" -- served_clone plain http "$name"
  korvo_row "Clone through korvo over SSH, warm cache$size, against git-upload-pack as the forced command" "s" "<= 1.15" \
      -- served_clone korvo ssh "$name" -- served_clone plain ssh "$name"
  if [ "$name" = data ]; then
    for transport in http ssh; do
      fetch_what="No-op fetch through korvo over ${transport^^}, against plain Git's over ${transport^^}"
      # Into the clones of the warm rows, made here when those were left out.
      if [[ $fetch_what =~ ${KORVO_BENCH_ONLY:-.} ]]; then
        for who in korvo plain; do
          { [ -d "$work/$who-$transport-$name.git" ] || served_clone "$who" "$transport" "$name" > /dev/null; } &&
              served_fetch "$who" "$transport" "$name" > /dev/null || failed=1
        done
      fi
      fetch_goal=-
      [ "$transport" = http ] && fetch_goal="<= 2.5"
      korvo_row "$fetch_what" "s" "$fetch_goal" \
          -- served_fetch korvo "$transport" "$name" -- served_fetch plain "$transport" "$name"
    done
  fi
  helper_ref() { helper_clone "$name"; }
  korvo_row "Clone through korvo over HTTP, cache removed first$size, against the clone through git-remote-v9qb" "s" "<= 1.6" \
      -- served_clone korvo http "$name" cold -- helper_ref
done

# ---- first clones of new repositories at once ----
# A new repository's first clone through korvo makes its cache from the
# depot; the first clones of a large one (the data repository) and of a
# small one (one commit) run together, against each alone.  The large one
# is the data repository with many tags besides, so that its first sync
# lasts long enough for the small one to meet it.  Both are new to
# the cache at every run (their cached copies go first); the small one
# starts once the large one's cached repository exists, so that it meets
# the large one's first sync under way.  Over HTTP.  Goal: neither waits
# for the other.
if [ "$quick" = 1 ]; then first_tags=500; else first_tags=3000; fi
first_setup() {
  [ -d "$server/repos/repos/first-large.git" ] && return 0
  local large=$server/repos/repos/first-large.git commit
  git clone -q --bare "$server/repos/repos/data.git" "$large"
  commit=$(git -C "$large" rev-parse main)
  awk -v n="$first_tags" -v c="$commit" 'BEGIN { for (i = 0; i < n; i++) printf "create refs/tags/first-%05d %s\n", i, c }' |
      git -C "$large" update-ref --stdin
  git -C "$large" pack-refs --all
  git init -q --bare "$server/repos/repos/first-small.git"
  printf 'commit refs/heads/main\ncommitter Bench Author <author@example.com> 1600000000 +0000\ndata 6\nSmall\nM 100644 inline README\ndata 6\nsmall\n\n' |
      git -C "$server/repos/repos/first-small.git" fast-import --quiet
  git -C "$server/repos/repos/first-small.git" symbolic-ref HEAD refs/heads/main
  for name in first-large first-small; do
    "$build/v9d-standin" admin "$server" repo set "//repos/$name" Owner=alice DefaultBranch=main > /dev/null
  done
}
# first_clone NAME: the first clone of //repos/NAME over HTTP; its seconds
# go to $work/first-NAME (the other clone runs beside it, so not through
# timed, whose files are shared).
first_clone() {
  local t0 t1
  rm -f "$work/first-$1"
  rm -rf "$work/first-$1.git"
  t0=$(date +%s%N)
  env -i "${client_env[@]}" git clone -q --bare -b main "$(korvo_url http "$1")" "$work/first-$1.git" \
      > "$work/first-$1.log" 2>&1 || { cat "$work/first-$1.log" >&2; return 1; }
  t1=$(date +%s%N)
  awk -v t="$(( t1 - t0 ))" 'BEGIN { printf "%.4f\n", t / 1e9 }' > "$work/first-$1"
}
# Made at the first run, so that a row left out costs nothing.
first_uncache() {
  first_setup
  rm -rf "$LOOPBACK_REPOS/repos/first-large.git" "$LOOPBACK_REPOS/repos/first-small.git"
}
# first_pair large|small: that one's seconds, the two first clones at once.
first_pair() {
  first_uncache
  first_clone first-large &
  local large=$! i status=0
  # Until the large one's cache is being made (or its clone has ended).
  for (( i = 0; i < 6000; i++ )); do
    [ -e "$LOOPBACK_REPOS/repos/first-large.git" ] && break
    kill -0 "$large" 2>/dev/null || break
    sleep 0.01
  done
  first_clone first-small || status=1
  wait "$large" || status=1
  [ "$status" = 0 ] && cat "$work/first-first-$1"
}
first_alone() {  # large|small
  first_uncache
  first_clone "first-$1" && cat "$work/first-first-$1"
}
row "First clone through korvo over HTTP of a new small repository while the first clone of a new large one (the data repository and $first_tags tags) runs, against the small one's first clone alone" "s" "<= 1.5" \
    -- first_pair small -- first_alone small
row "First clone through korvo over HTTP of a new large repository (the data repository and $first_tags tags) while the first clone of a new small one runs, against the large one's first clone alone" "s" "<= 1.2" \
    -- first_pair large -- first_alone large

# ---- pushes through korvo ----
# A push of fresh objects (random bytes, files of 1 MiB in 8 commits, made
# once into the cache) to a new repository: korvo reads the client's stream,
# scans its command list and pumps the rest to receive-pack, whose
# pre-receive hook pushes it on to the depot through git-remote-v9qb, which
# makes the repository there.  Plain Git's push goes to a new bare repository
# under the same servers (git http-backend's receive-pack; git-receive-pack
# as the forced command), with no depot behind it.  Every run pushes to a
# name of its own, and each repository goes again after its run (korvo's
# cache, the depot's, plain Git's), so every run starts from the same state.
# The small push's row shows whether korvo's peak grows with the pack.
if [ "$quick" = 1 ]; then push_mib=128; else push_mib=512; fi
# The client's repository of FILES random files of KIB KiB each, one branch
# main; the client's pack-objects sends what it holds as it is.
push_source() {  # FILES KIB
  local dir=$cache/push-$1x$2k.git files=$1 size=$(( $2 << 10 ))
  if [ ! -f "$dir/bench-complete" ]; then
    echo "bench: generating $dir (once)" >&2
    mkdir -p "$cache"
    rm -rf "$dir.tmp"
    git init -q --bare "$dir.tmp"
    local commits=$(( files < 8 ? files : 8 )) i k
    {
      for (( i = 0; i < files; i++ )); do
        printf 'blob\nmark :%d\ndata %d\n' $(( i + 1 )) "$size"
        head -c "$size" /dev/urandom
        printf '\n'
      done
      for (( k = 0; k < commits; k++ )); do
        printf 'commit refs/heads/main\ncommitter Bench Author <author@example.com> %d +0000\ndata 13\nFresh objects\n' \
            $(( 1600000000 + 600 * k ))
        for (( i = k * files / commits; i < (k + 1) * files / commits; i++ )); do
          printf 'M 100644 :%d fresh/f%05d.bin\n' $(( i + 1 )) "$i"
        done
        printf '\n'
      done
    } | git -C "$dir.tmp" fast-import --quiet || return 1
    touch "$dir.tmp/bench-complete"
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}
# push_url korvo|plain TRANSPORT NAME: the URL of a push to the new
# repository NAME; plain Git's bare repository is made for it.
push_url() {
  local plain_dir=$LOOPBACK_REPOS/push/$3.git
  if [ "$1" = korvo ]; then
    korvo_url "$2" "$3"
    return
  fi
  mkdir -p "$LOOPBACK_REPOS/push"
  git init -q --bare "$plain_dir"
  # No user is logged in for http-backend's receive-pack.
  git -C "$plain_dir" config http.receivepack true
  chown -R "$LOOPBACK_ACCOUNT:$LOOPBACK_ACCOUNT" "$plain_dir"
  if [ "$2" = http ]; then echo "$LOOPBACK_HTTP_URL/plain/push/$3.git"
  else echo "$LOOPBACK_SSH_URL/push/$3.git"; fi
}
# served_push korvo|plain TRANSPORT FILES KIB: a push of the main of
# push_source's repository to a new repository, which goes again after it.
served_push() {
  local who=$1 transport=$2 source name url plain_dir out status=0
  source=$(push_source "$3" "$4") || return 1
  name=push-$(( $(cat "$work/push-count" 2>/dev/null || echo 0) + 1 ))
  echo "${name#push-}" > "$work/push-count"
  plain_dir=$LOOPBACK_REPOS/push/$name.git
  url=$(push_url "$who" "$transport" "$name") || return 1
  out=$(served "$who" git -C "$source" push -q "$url" main) || status=1
  rm -rf "$plain_dir" "$LOOPBACK_REPOS/repos/$name.git" "$server/repos/repos/$name.git"
  [ "$status" = 0 ] && echo "$out"
}
korvo_row "Push through korvo over HTTP of $push_mib MiB of fresh objects to a new repository (with the hook's push on to the depot through git-remote-v9qb), against git http-backend's receive-pack under the same Apache (no depot)" "s" - \
    -- served_push korvo http "$push_mib" 1024 -- served_push plain http "$push_mib" 1024
korvo_row "Push through korvo over SSH of $push_mib MiB of fresh objects to a new repository (with the hook's push on to the depot through git-remote-v9qb), against git-receive-pack as the forced command (no depot)" "s" - \
    -- served_push korvo ssh "$push_mib" 1024 -- served_push plain ssh "$push_mib" 1024
for transport in http ssh; do
  row "Push through korvo over ${transport^^}: a push of $push_mib MiB of fresh objects against one of 64 KiB, each to a new repository (korvo's peaks: independent of the size)" "s" - \
      -- served_push korvo "$transport" "$push_mib" 1024 -- served_push korvo "$transport" 1 64
done

# ---- pushes of many new tags through korvo ----
# main and COUNT new lightweight tags of its commit in one push to a new
# repository: korvo's pre-receive hook forwards every ref to the depot in
# one push of git-remote-v9qb's.  Plain Git's push of the same goes to a
# new bare repository under the same servers.  Over HTTP the request is
# written as Git's client writes it (its commands, then the pack) and sent
# with curl to both: Git's own HTTP client hands send-pack explicit
# refspecs, which it matches by linear scans, and its cost would hide the
# servers'.  Over SSH git push itself is the client of both.  The figure is
# the cost of each ref: the seconds of the push of main and COUNT tags, less
# those of main alone (to another new repository), divided by COUNT, in ms.
if [ "$quick" = 1 ]; then tag_counts=(5000 10000); else tag_counts=(20000 100000); fi
tags_source() {  # COUNT: a bare repository with main and COUNT tags, its refs packed
  local dir=$cache/tags-$1.git
  if [ ! -f "$dir/bench-complete" ]; then
    echo "bench: generating $dir (once)" >&2
    mkdir -p "$cache"
    rm -rf "$dir.tmp"
    git init -q --bare "$dir.tmp"
    local commit
    commit=$(printf 'commit refs/heads/main\ncommitter Bench Author <author@example.com> 1600000000 +0000\ndata 5\nTags\nM 100644 inline README\ndata 6\ntags.\n\n' |
        git -C "$dir.tmp" fast-import --quiet && git -C "$dir.tmp" rev-parse main) || return 1
    awk -v n="$1" -v c="$commit" 'BEGIN { for (i = 0; i < n; i++) printf "create refs/tags/t%06d %s\n", i, c }' |
        git -C "$dir.tmp" update-ref --stdin || return 1
    git -C "$dir.tmp" pack-refs --all
    touch "$dir.tmp/bench-complete"
    rm -rf "$dir"
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}
# The receive-pack request of main and every tag of tags_source's
# repository (COUNT 0: main alone), made once.
tags_body() {  # SOURCE COUNT
  local body=$1/body-$2
  if [ ! -f "$body" ]; then
    local commit zero=0000000000000000000000000000000000000000
    commit=$(git -C "$1" rev-parse main)
    {
      local first="$zero $commit refs/heads/main"
      printf '%04x%s\0report-status side-band-64k\n' $(( ${#first} + 33 )) "$first"
      [ "$2" = 0 ] || git -C "$1" for-each-ref --format='%(refname)' refs/tags |
          awk -v z="$zero" -v c="$commit" '{ l = z " " c " " $0 "\n"; printf "%04x%s", length(l) + 4, l }'
      printf '0000'
      git -C "$1" pack-objects -q --revs --stdout <<< main
    } > "$body.tmp" && mv "$body.tmp" "$body"
  fi
  echo "$body"
}
# tags_push korvo|plain TRANSPORT COUNT: the push of main and COUNT tags to
# a new repository, which goes again after it; the served figures.
tags_push() {
  local who=$1 transport=$2 count=$3 source name url plain_dir out status=0 target
  # main alone comes from the smallest source: the same commit, the same pack.
  source=$(tags_source "$([ "$count" = 0 ] && echo "${tag_counts[0]}" || echo "$count")") || return 1
  name=tags-$(( $(cat "$work/push-count" 2>/dev/null || echo 0) + 1 ))
  echo "${name#tags-}" > "$work/push-count"
  plain_dir=$LOOPBACK_REPOS/push/$name.git
  url=$(push_url "$who" "$transport" "$name") || return 1
  if [ "$who" = korvo ]; then target=$server/repos/repos/$name.git; else target=$plain_dir; fi
  if [ "$transport" = http ]; then
    local body
    body=$(tags_body "$source" "$count") || return 1
    out=$(served "$who" curl -sf -o "$work/tags-reply" -H 'Expect:' \
        -H 'Content-Type: application/x-git-receive-pack-request' \
        --data-binary "@$body" "$url/git-receive-pack") || status=1
    grep -q 'unpack ok' "$work/tags-reply" || status=1
  else
    local refspecs=(main)
    [ "$count" = 0 ] || refspecs+=('refs/tags/*:refs/tags/*')
    out=$(served "$who" git -C "$source" push -q "$url" "${refspecs[@]}") || status=1
  fi
  # Every ref arrived, in the depot (for korvo) or plain Git's repository.
  local arrived
  arrived=$(git -c safe.directory='*' -C "$target" for-each-ref 2>/dev/null | wc -l)
  if [ "$arrived" != $(( count + 1 )) ]; then
    echo "bench: $name: $arrived refs arrived of $(( count + 1 ))" >&2
    status=1
  fi
  rm -rf "$plain_dir" "$LOOPBACK_REPOS/repos/$name.git" "$target"
  [ "$status" = 0 ] && echo "$out"
}
# tags_push_cost korvo|plain TRANSPORT COUNT: ms per ref, then the peak KiB
# of the large push; korvo's peaks of the push of main alone go to
# $work/one-extra and $work/one-peak.
tags_push_cost() {
  local one many count=$3
  one=$(tags_push "$1" "$2" 0) || return 1
  if [ "$1" = korvo ]; then
    tail -n 1 "$work/extra" >> "$work/one-extra"
    sed -i '$ d' "$work/extra"
    [[ $one =~ \ ([0-9]+)$ ]] && echo "${BASH_REMATCH[1]}" >> "$work/one-peak"
  fi
  many=$(tags_push "$1" "$2" "$3") || return 1
  set -- $many
  awk -v a="${one%% *}" -v b="$1" -v n="$count" -v m="${2:-}" \
      'BEGIN { printf "%.4f%s\n", (b - a) * 1000 / n, m == "" ? "" : " " m }'
}
for count in "${tag_counts[@]}"; do
  for transport in http ssh; do
    what="Push through korvo over ${transport^^} of main and $count new tags to a new repository, cost of each ref (ms: the push less one of main alone, divided by the tags), against plain Git's push of the same to $([ "$transport" = http ] && echo "git http-backend under the same Apache" || echo "git-receive-pack as the forced command")"
    [[ $what =~ ${KORVO_BENCH_ONLY:-.} ]] || continue
    : > "$work/one-extra"; : > "$work/one-peak"
    korvo_row "$what" "ms" "<= 3" -- tags_push_cost korvo "$transport" "$count" \
        -- tags_push_cost plain "$transport" "$count"
    awk '$1 ~ /^[0-9]+$/ { print $1 }' "$work/one-extra" > "$work/one-tree"
    awk '$2 ~ /^[0-9]+$/ { print $2 }' "$work/one-extra" > "$work/one-helper"
    peak_table+=("| the same, its push of main alone | $(mib_of "$work/one-peak") | $(mib_of "$work/one-tree") | $(mib_of "$work/one-helper") | - |")
  done
done

# ---- clones and fetches of many refs ----
# A depot repository of one commit with REF_TAGS lightweight tags and
# REF_BRANCHES branches of it (refmany), and one of the same commit with main
# alone (refone); their refs packed.  A clone row's figure is the cost of
# each ref: the seconds of the clone of refmany less those of refone,
# divided by refmany's refs, in ms; plain Git's the same way, over file://
# (against git-remote-v9qb), git http-backend and git-upload-pack as the
# forced command (against korvo, serving korvo's cached repositories).  A
# fetch row brings NEW_TAGS new annotated tags of main into a clone, less a
# fetch of one new tag, divided by NEW_TAGS; the tags are made in the
# fetched repository before each fetch and go again after it, so that every
# run starts with as many refs.  Sizes: KORVO_BENCH_REF_TAGS,
# KORVO_BENCH_REF_BRANCHES, KORVO_BENCH_NEW_TAGS.
if [ "$quick" = 1 ]; then ref_sizes=(1000 100 500); else ref_sizes=(10000 1000 5000); fi
ref_tags=${KORVO_BENCH_REF_TAGS:-${ref_sizes[0]}}
ref_branches=${KORVO_BENCH_REF_BRANCHES:-${ref_sizes[1]}}
ref_new=${KORVO_BENCH_NEW_TAGS:-${ref_sizes[2]}}
ref_count=$(( ref_tags + ref_branches + 1 ))
refs_repo() {  # DIR TAGS BRANCHES
  rm -rf "$1"
  git init -q --bare "$1"
  local commit
  commit=$(printf 'commit refs/heads/main\ncommitter Bench Author <author@example.com> 1600000000 +0000\ndata 5\nRefs\nM 100644 inline README\ndata 6\nrefs.\n\n' |
      git -C "$1" fast-import --quiet && git -C "$1" rev-parse main) || return 1
  awk -v t="$2" -v b="$3" -v c="$commit" 'BEGIN {
    for (i = 0; i < t; i++) printf "create refs/tags/t%06d %s\n", i, c
    for (i = 0; i < b; i++) printf "create refs/heads/b%05d %s\n", i, c }' |
      git -C "$1" update-ref --stdin || return 1
  git -C "$1" pack-refs --all
}
# COUNT new annotated tags PREFIXnnnnnn of main in the bare repository DIR.
new_tags() {  # DIR PREFIX COUNT
  local commit
  commit=$(git -c safe.directory='*' -C "$1" rev-parse main) || return 1
  awk -v n="$3" -v p="$2" -v c="$commit" 'BEGIN { for (i = 0; i < n; i++)
    printf "tag %s%06d\nfrom %s\ntagger Bench Author <author@example.com> 1600000000 +0000\ndata 4\ntag\n\n", p, i, c }' |
      git -c safe.directory='*' -C "$1" fast-import --quiet
}
drop_tags() {  # DIR PATTERN...
  local dir=$1
  shift
  git -c safe.directory='*' -C "$dir" for-each-ref --format='delete %(refname)' "$@" |
      git -c safe.directory='*' -C "$dir" update-ref --stdin
}
refs_block="through git-remote-v9qb|through korvo"
ref_what_clone="Clone of a repository of $ref_tags tags and $ref_branches branches"
ref_what_fetch="Fetch of $ref_new new annotated tags"
if [[ "$ref_what_clone $refs_block|$ref_what_fetch $refs_block" =~ ${KORVO_BENCH_ONLY:-.} ]]; then
  refs_repo "$server/repos/repos/refmany.git" "$ref_tags" "$ref_branches" || failed=1
  refs_repo "$server/repos/repos/refone.git" 0 0 || failed=1
  refs_repo "$server/repos/repos/ftagsrc.git" 0 0 || failed=1
  refs_repo "$work/ftagfile.git" 0 0 || failed=1
  refs_repo "$LOOPBACK_REPOS/repos/ftagplain.git" 0 0 || failed=1
  chown -R "$LOOPBACK_ACCOUNT:$LOOPBACK_ACCOUNT" "$LOOPBACK_REPOS/repos/ftagplain.git"
  for name in refmany refone ftagsrc; do
    "$build/v9d-standin" admin "$server" repo set "//repos/$name" Owner=alice DefaultBranch=main > /dev/null
  done
fi
ref_clone() {  # WHO TRANSPORT NAME [cold]
  case $1 in
  helper) helper_clone "$3" ;;
  file) rm -rf "$work/fclone.git"
        (cd "$work" && timed git clone -q --bare -b main "file://$server/repos/repos/$3.git" fclone.git) ;;
  *) served_clone "$1" "$2" "$3" "${4:-}" ;;
  esac
}
# korvo's peaks of the run of one ref go to $work/one-extra and $work/one-peak.
note_one() {  # WHO FIGURES
  [ "$1" = korvo ] || return 0
  tail -n 1 "$work/extra" >> "$work/one-extra"
  sed -i '$ d' "$work/extra"
  [[ $2 =~ \ ([0-9]+)$ ]] && echo "${BASH_REMATCH[1]}" >> "$work/one-peak"
  return 0
}
# A difference below the noise of the two runs counts as none.
per_ref() {  # ONE MANY COUNT: ms per ref, then the peak KiB of MANY
  set -- "$1" $2 "$3"
  awk -v a="${1%% *}" -v b="$2" -v m="${4:+$3}" -v n="${4:-$3}" \
      'BEGIN { d = b > a ? b - a : 0; printf "%.4f%s\n", d * 1000 / n, m == "" ? "" : " " m }'
}
ref_clone_cost() {  # WHO TRANSPORT [cold]
  local one many
  one=$(ref_clone "$1" "$2" refone "${3:-}") || return 1
  note_one "$1" "$one"
  many=$(ref_clone "$1" "$2" refmany "${3:-}") || return 1
  per_ref "$one" "$many" "$ref_count"
}
ref_fetch() {  # WHO TRANSPORT
  local client=$work/ftag-$1-$2.git spec='+refs/tags/*:refs/tags/*'
  case $1 in
  helper) helper_timed git -C "$client" fetch -q origin "$spec" ;;
  file) timed git -C "$client" fetch -q origin "$spec" ;;
  *) served "$1" git -C "$client" fetch -q origin "$spec" ;;
  esac
}
ref_fetch_source() {  # WHO
  case $1 in
  helper|korvo) echo "$server/repos/repos/ftagsrc.git" ;;
  file) echo "$work/ftagfile.git" ;;
  plain) echo "$LOOPBACK_REPOS/repos/ftagplain.git" ;;
  esac
}
ref_fetch_cost() {  # WHO TRANSPORT
  local source one many k status=0
  source=$(ref_fetch_source "$1")
  k=$(( $(cat "$work/ftag-count" 2>/dev/null || echo 0) + 1 ))
  echo "$k" > "$work/ftag-count"
  new_tags "$source" "o$k-" 1 || return 1
  [ "$1" = plain ] && chown -R "$LOOPBACK_ACCOUNT:$LOOPBACK_ACCOUNT" "$source"
  one=$(ref_fetch "$1" "$2") || status=1
  [ "$status" = 0 ] && note_one "$1" "$one"
  new_tags "$source" "m$k-" "$ref_new" || status=1
  [ "$1" = plain ] && chown -R "$LOOPBACK_ACCOUNT:$LOOPBACK_ACCOUNT" "$source"
  [ "$status" = 0 ] && { many=$(ref_fetch "$1" "$2") || status=1; }
  # Every new tag arrived.
  local arrived
  arrived=$(git -C "$work/ftag-$1-$2.git" for-each-ref "refs/tags/m$k-*" | wc -l)
  if [ "$arrived" != "$ref_new" ]; then
    echo "bench: fetch $1 $2: $arrived tags arrived of $ref_new" >&2
    status=1
  fi
  drop_tags "$source" "refs/tags/o$k-*" "refs/tags/m$k-*"
  [ "$1" = plain ] && chown -R "$LOOPBACK_ACCOUNT:$LOOPBACK_ACCOUNT" "$source"
  drop_tags "$work/ftag-$1-$2.git" "refs/tags/o$k-*" "refs/tags/m$k-*"
  [ "$status" = 0 ] && per_ref "$one" "$many" "$ref_new"
}
# ref_row WHAT GOAL -- COMMAND -- REFERENCE: korvo_row, with korvo's peaks
# of its runs of one ref in the peak table too.
ref_row() {
  [[ $1 =~ ${KORVO_BENCH_ONLY:-.} ]] || return 0
  : > "$work/one-extra"; : > "$work/one-peak"
  korvo_row "$@"
  awk '$1 ~ /^[0-9]+$/ { print $1 }' "$work/one-extra" > "$work/one-tree"
  awk '$2 ~ /^[0-9]+$/ { print $2 }' "$work/one-extra" > "$work/one-helper"
  peak_table+=("| the same, its run of one ref | $(mib_of "$work/one-peak") | $(mib_of "$work/one-tree") | $(mib_of "$work/one-helper") | - |")
}
per_ref_note="cost of each ref (ms: the difference from a one-ref repository, divided by the refs)"
row "$ref_what_clone through git-remote-v9qb, $per_ref_note, against plain Git's clone over file://" "ms" "<= 3" \
    -- ref_clone_cost helper - -- ref_clone_cost file -
row "$ref_what_clone through git-remote-v9qb: the clone of it against that of a one-ref repository (the helper's peaks)" "s" - \
    -- ref_clone helper - refmany -- ref_clone helper - refone
for transport in http ssh; do
  plain_name="git http-backend under the same Apache"
  [ "$transport" = ssh ] && plain_name="git-upload-pack as the forced command"
  # The first sync makes korvo's cached repositories, which plain Git serves too.
  if [[ "$ref_what_clone through korvo" =~ ${KORVO_BENCH_ONLY:-.} ]]; then
    for name in refone refmany; do
      env -i "${client_env[@]}" git ls-remote "$(korvo_url http "$name")" > /dev/null || failed=1
    done
  fi
  ref_row "$ref_what_clone through korvo over ${transport^^}, warm cache, $per_ref_note, against $plain_name" "ms" "<= 3" \
      -- ref_clone_cost korvo "$transport" -- ref_clone_cost plain "$transport"
  ref_row "$ref_what_clone through korvo over ${transport^^}, cache removed first, $per_ref_note, against $plain_name" "ms" "<= 3" \
      -- ref_clone_cost korvo "$transport" cold -- ref_clone_cost plain "$transport"
done
# The clients of the fetch rows: clones of main alone.
if [[ "$ref_what_fetch $refs_block" =~ ${KORVO_BENCH_ONLY:-.} ]]; then
  (cd "$work" && helper_timed git clone -q --bare "${url%/data}/ftagsrc" ftag-helper--.git > /dev/null) || failed=1
  git clone -q --bare "file://$work/ftagfile.git" "$work/ftag-file--.git" || failed=1
  for transport in http ssh; do
    env -i "${client_env[@]}" git clone -q --bare "$(korvo_url "$transport" ftagsrc)" "$work/ftag-korvo-$transport.git" || failed=1
    env -i "${client_env[@]}" GIT_SSH_COMMAND="$plain_ssh" git clone -q --bare \
        "$(plain_url "$transport" ftagplain)" "$work/ftag-plain-$transport.git" || failed=1
  done
fi
row "$ref_what_fetch through git-remote-v9qb, cost of each tag (ms: the fetch less one of a single new tag, divided by the tags), against plain Git's fetch over file://" "ms" "<= 3" \
    -- ref_fetch_cost helper - -- ref_fetch_cost file -
for transport in http ssh; do
  plain_name="git http-backend under the same Apache"
  [ "$transport" = ssh ] && plain_name="git-upload-pack as the forced command"
  ref_row "$ref_what_fetch through korvo over ${transport^^}, cost of each tag (ms: the fetch less one of a single new tag, divided by the tags), against $plain_name" "ms" "<= 3" \
      -- ref_fetch_cost korvo "$transport" -- ref_fetch_cost plain "$transport"
done

# The largest mirror administration body korvo accepts: as many bytes
# (kMaxRequestBody, 25 MiB) and as many JSON values (kMaxJsonValues) as
# korvo/qbhttp.h allows, every value a string, so that both the tree and
# its texts are as large as they get.  alice logs in, korvo reads and
# parses the body; its peak is the figure.  alice has no admin permission
# on the depot, so the add is refused after the parse and nothing is
# fetched; the upstream named is a closed loopback port all the same.
mirror_body() {  # FILE VALUES WIDTH
  awk -v n="$2" -v w="$3" 'BEGIN {
    s = sprintf("%*s", w, ""); gsub(/ /, "a", s)
    printf "{\"repo_name\": \"repos/data\", \"git_url\": \"http://127.0.0.1:9/r.git\", \"x\": ["
    for (i = 1; i < n; i++) printf "\"%s\",", s
    printf "\"%s\"]}", s }' > "$1"
}
mirror_body "$work/largest-body.json" 299990 84
mirror_body "$work/small-body.json" 1 8
body_post() {  # FILE: seconds, then korvo's peak KiB
  : > "$peaks/korvo"
  local t
  t=$(timed curl -s -o /dev/null -H 'Expect:' -u alice:bench-password \
      --data-binary "@$1" "$LOOPBACK_HTTP_URL/mirrorhooks-add") || return 1
  echo "${t% *} $(largest "$peaks/korvo" 1)"
}
row "korvo reading the largest mirrorhooks-add body it accepts ($(( $(stat -c %s "$work/largest-body.json") / 1048576 )) MiB, 300,000 JSON values; the peak is korvo's), against a small one" "s" - \
    -- body_post "$work/largest-body.json" -- body_post "$work/small-body.json"

# ---- Git LFS objects through korvo ----
# One object's upload (PUT: korvo reads the body into its cache, checks its
# SHA-256 and hands it to the depot) and download (GET from korvo's cache,
# and fetched from the depot first), against the same bytes through a CGI
# that copies the body to a file and a static GET from the same Apache.
# The peaks are korvo's own and the copying CGI's largest process; the
# small object's row shows whether korvo's peak grows with the object.
lfs_object() {  # MiB KiB NAME: a random object in the static folder; its id
  head -c $(( ($1 << 20) + ($2 << 10) )) /dev/urandom > "$LOOPBACK_VAR/static/$3"
  chmod 0644 "$LOOPBACK_VAR/static/$3"
  sha256sum "$LOOPBACK_VAR/static/$3" | cut -c1-64
}
lfs_mib=200
lfs_big=$(lfs_object "$lfs_mib" 0 lfs-big)
lfs_small=$(lfs_object 0 64 lfs-small)
lfs_url() { echo "$LOOPBACK_HTTP_URL/repos/data.git/info/lfs/objects/$1"; }
lfs_cached() { echo "$LOOPBACK_REPOS/repos/data.git/lfs/objects/${1:0:2}/${1:2:2}/$1"; }
lfs_put() {  # OID NAME: seconds, then korvo's peak KiB
  rm -f "$(lfs_cached "$1")"  # korvo reads the body only for an object it lacks
  : > "$peaks/korvo"
  local t
  t=$(timed curl -sf -o /dev/null -H 'Expect:' -u alice:bench-password -T "$LOOPBACK_VAR/static/$2" \
      "$(lfs_url "$1")") || return 1
  echo "${t% *} $(largest "$peaks/korvo" 1)"
}
lfs_get() {  # OID [cold]: seconds, then korvo's peak KiB
  [ "${2:-}" = cold ] && rm -f "$(lfs_cached "$1")"
  : > "$peaks/korvo"
  local t
  t=$(timed curl -sf -o /dev/null -u alice:bench-password "$(lfs_url "$1")") || return 1
  echo "${t% *} $(largest "$peaks/korvo" 1)"
}
copy_put() {  # NAME: seconds, then the copying CGI's peak KiB
  : > "$peaks/plain"
  local t
  t=$(timed curl -sf -o /dev/null -H 'Expect:' -T "$LOOPBACK_VAR/static/$1" "$LOOPBACK_HTTP_URL/copy/x") ||
      return 1
  echo "${t% *} $(largest "$peaks/plain" 2)"
}
static_get() {  # NAME: seconds
  local t
  t=$(timed curl -sf -o /dev/null "$LOOPBACK_HTTP_URL/static/$1") || return 1
  echo "${t% *}"
}
lfs_cache_what="LFS download through korvo over HTTP, from the cache: $lfs_mib MiB object, against a static GET from the same Apache"
lfs_depot_what="LFS download through korvo over HTTP, fetched from the depot first: $lfs_mib MiB object, against a static GET"
lfs_pair_what="LFS download through korvo, fetched from the depot: $lfs_mib MiB object against a 64 KiB one (korvo's peaks)"
row "LFS upload through korvo over HTTP: $lfs_mib MiB object, against a CGI copying the body to a file" "s" - \
    -- lfs_put "$lfs_big" lfs-big -- copy_put lfs-big
# The downloads' objects are in the depot (and the cache) once uploaded:
# here, when the upload rows were left out.
if [[ "$lfs_cache_what|$lfs_depot_what|$lfs_pair_what" =~ ${KORVO_BENCH_ONLY:-.} ]]; then
  [ -f "$(lfs_cached "$lfs_big")" ] || lfs_put "$lfs_big" lfs-big > /dev/null || failed=1
fi
row "$lfs_cache_what" "s" - \
    -- lfs_get "$lfs_big" -- static_get lfs-big
row "$lfs_depot_what" "s" - \
    -- lfs_get "$lfs_big" cold -- static_get lfs-big
row "LFS upload through korvo: $lfs_mib MiB object against a 64 KiB one (korvo's peaks: independent of the size)" "s" - \
    -- lfs_put "$lfs_big" lfs-big -- lfs_put "$lfs_small" lfs-small
if [[ $lfs_pair_what =~ ${KORVO_BENCH_ONLY:-.} ]]; then
  [ -f "$(lfs_cached "$lfs_small")" ] || lfs_put "$lfs_small" lfs-small > /dev/null || failed=1
fi
row "$lfs_pair_what" "s" - \
    -- lfs_get "$lfs_big" cold -- lfs_get "$lfs_small" cold

# Where the time of the upload row goes: korvo's whole upload; its SHA-256
# pass over the object (bench_lfsupload, korvo's digester in korvo's
# pieces); an upload of the object korvo holds already, which reads no body
# and is the login, the permission check and the depot's lfs-push; the same
# body copied to a file by a CGI under the same Apache.  The parts overlap
# (korvo hashes and writes while the body arrives), so they need not add up.
split_table=()
lfs_push_only() {  # OID NAME: seconds of an upload of an object in the cache
  [ -f "$(lfs_cached "$1")" ] || lfs_put "$1" "$2" > /dev/null || return 1
  local t
  t=$(timed curl -sf -o /dev/null -H 'Expect:' -u alice:bench-password -X PUT --data-binary '' \
      "$(lfs_url "$1")") || return 1
  echo "${t% *}"
}
split_what="Where the time of the LFS upload of $lfs_mib MiB goes"
if [[ $split_what =~ ${KORVO_BENCH_ONLY:-.} ]]; then
  : > "$work/split-put"; : > "$work/split-sha"; : > "$work/split-push"; : > "$work/split-copy"
  for i in $(seq "$runs"); do
    echo "bench: $split_what, run $i of $runs" >&2
    t=$(lfs_put "$lfs_big" lfs-big) && echo "${t% *}" >> "$work/split-put" || failed=1
    "$bin/bench_lfsupload" sha256 "$LOOPBACK_VAR/static/lfs-big" >> "$work/split-sha" || failed=1
    lfs_push_only "$lfs_big" lfs-big >> "$work/split-push" || failed=1
    t=$(copy_put lfs-big) && echo "${t% *}" >> "$work/split-copy" || failed=1
  done
  part() { show "$(stats < "$work/split-$1")"; }
  split_table+=("| $lfs_mib MiB | $(part put) | $(part sha) | $(part push) | $(part copy) |")
fi

# The largest LFS batches a client without the password can post: korvo
# refuses them after the failed login without reading them.  The peak is
# korvo's own (the goal: 256 MiB at most).
batch_body() {  # FILE OBJECTS ids|empty
  awk -v n="$2" -v ids="$3" 'BEGIN {
    printf "{\"operation\":\"download\",\"objects\":["
    for (i = 0; i < n; i++) {
      if (ids == "ids") printf "%s{\"oid\":\"%064x\",\"size\":1}", (i ? "," : ""), i
      else printf "%s{\"oid\":\"\",\"size\":0}", (i ? "," : "")
    }
    printf "]}" }' > "$1"
}
batch_body "$work/batch-ids.json" 300000 ids
batch_body "$work/batch-empty.json" 1100000 empty
batch_body "$work/batch-one.json" 1 ids
batch_post() {  # FILE: seconds, then korvo's peak KiB
  : > "$peaks/korvo"
  local t
  t=$(timed curl -s -o /dev/null -H 'Expect:' -u alice:wrong-password \
      -H 'Content-Type: application/vnd.git-lfs+json' --data-binary "@$1" \
      "$LOOPBACK_HTTP_URL/repos/data.git/info/lfs/objects/batch") || return 1
  echo "${t% *} $(largest "$peaks/korvo" 1)"
}
for kind in ids empty; do
  objects="300,000 objects with their ids"
  [ "$kind" = empty ] && objects="1,100,000 objects with empty ids"
  row "korvo refusing an LFS batch with a wrong password: $objects ($(( $(stat -c %s "$work/batch-$kind.json") / 1048576 )) MiB; the peak is korvo's), against a batch of one object" "s" - \
      -- batch_post "$work/batch-$kind.json" -- batch_post "$work/batch-one.json"
done

# ---- mirrors ----
# A mirror of an upstream holding the data repository (file://, owned by the
# service account): before each update one new commit lands on each of three
# branches upstream.  korvo's update fetches the change and pushes it into
# the depot; plain Git fetches the same change into a mirror clone and
# pushes it on to a bare repository.
mirror_what="Mirror update through korvo (--mirrorhooks fetch) of one new commit on each of three branches, against plain Git's fetch and push --mirror of the same change"
if [[ $mirror_what =~ ${KORVO_BENCH_ONLY:-.} ]]; then
  upstream=$LOOPBACK_VAR/upstream.git
  git clone -q --bare "$repo_dir" "$upstream"
  for b in 1 2 3; do git -C "$upstream" branch -f "bench-side-$b" "main~$((b * 10))"; done
  git clone -q --mirror "$upstream" "$work/pmirror.git"
  git init -q --bare "$work/ptarget.git"
  git -C "$work/pmirror.git" push -q --mirror "$work/ptarget.git"
  chown -R "$LOOPBACK_ACCOUNT:$LOOPBACK_ACCOUNT" "$upstream"
  printf '[safe]\n\tdirectory = %s\n' "$upstream" > "$work/upstream.gitconfig"
  # The mirror files get the service account's own group.
  sed -i "s/\"authGroup\": \"\"/\"authGroup\": \"$(id -gn "$LOOPBACK_ACCOUNT")\"/" "$config"
  as_service=(runuser -u "$LOOPBACK_ACCOUNT" -- env -i HOME="$LOOPBACK_VAR" KORVO_CONFIG="$config"
              GIT_EXEC_PATH="$git_exec" PATH="$LOOPBACK_SERVICE_PATH")
  "${as_service[@]}" "$LOOPBACK_BIN/korvo" --mirrorhooks add repos/mirror "file://$upstream" \
      > "$work/mirror-add.log" 2>&1 || { cat "$work/mirror-add.log" >&2; failed=1; }
  mirror_korvo() {
    side_commits "$upstream" || return 1
    timed "${as_service[@]}" "$LOOPBACK_BIN/korvo" --mirrorhooks fetch repos/mirror
  }
  mirror_plain() {
    side_commits "$upstream" || return 1
    # The upstream is the service account's: plain Git reads it as root,
    # its upload-pack too, which takes safe.directory from a global file.
    timed env GIT_CONFIG_GLOBAL="$work/upstream.gitconfig" sh -c \
        'git -C "$1" fetch -q && git -C "$1" push -q --mirror "$2"' sh "$work/pmirror.git" "$work/ptarget.git"
  }
  row "$mirror_what" "s" - -- mirror_korvo -- mirror_plain
fi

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
echo
echo "Peak memory of the server side of the korvo rows, MiB (medians):"
echo
echo "| row | korvo | largest process under korvo | git-remote-v9qb in korvo's sync or push | reference |"
echo "|---|---|---|---|---|"
printf '%s\n' "${peak_table[@]}"
if [ ${#split_table[@]} -gt 0 ]; then
  echo
  echo "Where the time of the LFS upload row goes, s, median (min-max): korvo's whole upload; its SHA-256 pass over the object; its upload of an object it holds already (no body read: the login, the permission check and the depot's lfs-push); the same body copied to a file by a CGI.  The parts overlap:"
  echo
  echo "| object | korvo's upload | korvo's SHA-256 pass | login, check and the depot's lfs-push | body copied by a CGI |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${split_table[@]}"
fi
exit "$failed"
