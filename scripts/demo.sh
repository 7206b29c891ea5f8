#!/usr/bin/env bash
# The main job: an optimised build, then the programs at work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

build=${KORVO_DEMO_BUILD:-$top/build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_SANITIZE=OFF -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target korvo git-remote-v9qb v9d-standin

"$build/korvo" -V

# A generated configuration: the configuration test, and a CGI request
# without credentials answered with its HTTP error reply.
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cat > "$demo/korvo.json" <<JSON
{
  "korvo": {
    "log": {"levels": ["0"]},
    "reposDir": "$demo",
    "v9Port": "127.0.0.1:1666",
    "v9TicketsFile": "$demo/tickets",
    "v9TrustFile": "$demo/trust",
    "authKeysFile": "$demo/authorized_keys",
    "gitExecPath": "/usr/lib/git-core",
    "envPath": "/usr/bin:/bin",
    "authGroup": "git",
    "serverId": "korvo-demo"
  },
  "v9qb": {"log": {"levels": ["0"]}}
}
JSON
"$build/korvo" -h 2>&1 | head -3
KORVO_CONFIG="$demo/korvo.json" "$build/korvo" test
KORVO_CONFIG="$demo/korvo.json" REQUEST_METHOD=GET PATH_INFO=/depot/repo.git/info/refs \
    QUERY_STRING=service=git-upload-pack "$build/korvo" || printf "\n(exit status %d)\n" "$?"

# The stand-in server: a fresh root, a user and a depot, listening on a
# loopback port chosen by the system, then stopped cleanly.
standin="$build/v9d-standin"
"$standin" init "$demo/server"
printf 'demo-password\n' | "$standin" admin "$demo/server" user add alice
"$standin" admin "$demo/server" depot add repos --type graph
"$standin" serve "$demo/server" --port 127.0.0.1:0 > "$demo/serve.out" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; rm -rf "$demo"' EXIT
for _ in $(seq 50); do [ -s "$demo/serve.out" ] && break; sleep 0.1; done
echo "v9d-standin listening on port $(head -n 1 "$demo/serve.out")"
kill -TERM "$server_pid"
wait "$server_pid" && echo "v9d-standin stopped"

