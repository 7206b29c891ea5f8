#!/usr/bin/env bash
# The main job: an optimised build, then the programs at work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

build=${KORVO_DEMO_BUILD:-$top/build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_SANITIZE=OFF -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target korvo git-remote-v9qb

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
