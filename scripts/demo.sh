#!/usr/bin/env bash
# The main job: an optimised build, then the programs at work.
#   KORVO_DEMO_BUILD=DIR  the optimised build (default build-demo)
#   KORVO_DEMO_JOBS=N     build jobs (default nproc)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/setup.sh

build=${KORVO_DEMO_BUILD:-$top/build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVO_SANITIZE=OFF -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF
cmake --build "$build" -j "${KORVO_DEMO_JOBS:-$(nproc)}" --target korvo git-remote-v9qb v9d-standin korvo-client-tool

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
    "envPath": "$build:/usr/bin:/bin",
    "authGroup": "git",
    "serverId": "korvo-demo"
  },
  "v9qb": {"log": {"levels": ["0"]}}
}
JSON
"$build/korvo" -h 2>&1 | head -3
# korvo test checks what the requests need: here an empty tickets file
# (the helper below logs in with V9PASSWD).
: > "$demo/tickets"
KORVO_CONFIG="$demo/korvo.json" "$build/korvo" test
KORVO_CONFIG="$demo/korvo.json" REQUEST_METHOD=GET PATH_INFO=/depot/repo.git/info/refs \
    QUERY_STRING=service=git-upload-pack "$build/korvo" || printf "\n(exit status %d)\n" "$?"

# The stand-in server: a fresh root, the service user, a user and a graph
# depot, listening on a loopback port chosen by the system.
standin="$build/v9d-standin"
"$standin" init "$demo/server"
printf 'service-password\n' | "$standin" admin "$demo/server" user add korvo-user
printf 'demo-password\n' | "$standin" admin "$demo/server" user add alice
"$standin" admin "$demo/server" depot add repos --type graph
# The service account acts for alice, who may make repositories below //repos.
"$standin" admin "$demo/server" graph-perm add admin user korvo-user //...
"$standin" admin "$demo/server" graph-perm add create-repo user alice //repos/...
"$standin" serve "$demo/server" --port 127.0.0.1:0 > "$demo/serve.out" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$demo"' EXIT
for _ in $(seq 50); do [ -s "$demo/serve.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$demo/serve.out")
echo "v9d-standin listening on port $port"

# Real git through git-remote-v9qb: push a new repository into the depot,
# clone it back, push a change from the clone, fetch it in the first one.
sed -i "s/127.0.0.1:1666/127.0.0.1:$port/" "$demo/korvo.json"
export PATH="$build:$PATH" KORVO_CONFIG="$demo/korvo.json" V9PASSWD=service-password
export HOME="$demo/home" GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=Alice GIT_AUTHOR_EMAIL=alice@example.com
export GIT_COMMITTER_NAME=Alice GIT_COMMITTER_EMAIL=alice@example.com
mkdir -p "$HOME"
url="v9qb://alice@127.0.0.1:$port/repos/demo"
git init -q -b main "$demo/work"
echo "hello" > "$demo/work/README"
git -C "$demo/work" add README
git -C "$demo/work" commit -q -m "First commit"
git -C "$demo/work" remote add origin "$url"
git -C "$demo/work" push -q origin main
echo "pushed main to $url"
# The push made the repository with main as its default branch, which the
# clone checks out; the helper keeps its fetch lock in the clone's .git.
git -C "$demo" clone -q "$url" clone
[ "$(git -C "$demo/clone" symbolic-ref HEAD)" = refs/heads/main ]
echo "cloned: $(git -C "$demo/clone" log --oneline | head -1)"
echo "a change" >> "$demo/clone/README"
git -C "$demo/clone" commit -q -am "A change from the clone"
git -C "$demo/clone" push -q origin main
git -C "$demo/work" fetch -q origin
echo "fetched: $(git -C "$demo/work" log --oneline origin/main | head -1)"
[ "$(git -C "$demo/work" rev-parse origin/main)" = "$(git -C "$demo/clone" rev-parse HEAD)" ]
echo "clone and push round trip done"

# The repository service on loopback: our own sshd with korvo as the forced
# command of alice's key and Apache with korvo as the CGI, both running as
# the service account, in front of the same stand-in.
lb=$top/scripts/loopback.sh
state=$(bash "$lb" create --owner $$)
trap 'bash "$lb" stop "$state" || true; kill "$server_pid" 2>/dev/null || true; rm -rf "$demo"' EXIT
. "$top/scripts/service.sh"
loopback_facts "$state"
# The client's SSH key is alice's key on the server.
printf '%s\n' "$LOOPBACK_CLIENT_KEY" | "$standin" admin "$demo/server" key add alice 1
service_setup "$build" "$port" service-password
echo "service account korvo-user logged in for the service"
bash "$lb" start "$state" --cgi korvo --bin "$build/korvo" --bin "$build/git-remote-v9qb" \
    --cgi-env "KORVO_CONFIG=$config"
loopback_facts "$state"
# sshd reads the authorized-keys file that korvo writes from the keys on
# the server, each key bound to korvo for its user.
(cd "$LOOPBACK_VAR" && runuser -u "$LOOPBACK_ACCOUNT" -- env -i KORVO_CONFIG="$config" \
    PATH="$LOOPBACK_SERVICE_PATH" HOME="$LOOPBACK_VAR" "$LOOPBACK_BIN/korvo" sync-ssh-keys)
echo "sshd on port $LOOPBACK_SSH_PORT and Apache on port $LOOPBACK_HTTP_PORT serve korvo as $LOOPBACK_ACCOUNT"

# Real clones over both transports, as a Git user without any setup of ours.
mapfile -t client_env < "$state/client/env"
client() { env -i "${client_env[@]}" "$@"; }
expected=$(git -C "$demo/clone" rev-parse HEAD)
ssh_url=$LOOPBACK_SSH_URL/repos/demo.git
# The push that made the repository gave it main as its default branch:
# the clones check it out without being told.
client git clone -q "$ssh_url" "$state/client/tmp/over-ssh"
[ "$(client git -C "$state/client/tmp/over-ssh" symbolic-ref HEAD)" = refs/heads/main ]
echo "cloned over SSH from $ssh_url: $(client git -C "$state/client/tmp/over-ssh" log --oneline | head -1)"
[ "$(client git -C "$state/client/tmp/over-ssh" rev-parse HEAD)" = "$expected" ]
http_url=${LOOPBACK_HTTP_URL/:\/\//://alice:demo-password@}/repos/demo.git
client git clone -q "$http_url" "$state/client/tmp/over-http"
echo "cloned over HTTP from ${LOOPBACK_HTTP_URL}/repos/demo.git: $(client git -C "$state/client/tmp/over-http" log --oneline | head -1)"
[ "$(client git -C "$state/client/tmp/over-http" rev-parse HEAD)" = "$expected" ]
if client git clone -q "${LOOPBACK_HTTP_URL/:\/\//://alice:wrong@}/repos/demo.git" "$state/client/tmp/refused" 2>/dev/null; then
  echo "a wrong password was accepted" >&2
  exit 1
fi
echo "a wrong password is refused over HTTP"

# Pushes over both transports: the cached repository's pre-receive hook
# forwards each to the depot, and a fresh clone over the same transport
# gets it back.
for transport in ssh http; do
  if [ "$transport" = ssh ]; then url=$ssh_url; else url=$http_url; fi
  dir=$state/client/tmp/over-$transport
  client git -C "$dir" pull -q --ff-only origin main
  echo "pushed over $transport" >> "$dir/README"
  client git -C "$dir" commit -q -am "A change pushed over $transport"
  client git -C "$dir" push -q origin main
  pushed=$(client git -C "$dir" rev-parse HEAD)
  client git clone -q "$url" "$state/client/tmp/back-$transport"
  [ "$(client git -C "$state/client/tmp/back-$transport" rev-parse HEAD)" = "$pushed" ]
  echo "pushed over $transport and cloned it back: $(client git -C "$state/client/tmp/back-$transport" log --oneline | head -1)"
done
git -C "$demo/work" fetch -q origin
[ "$(git -C "$demo/work" rev-parse origin/main)" = "$pushed" ]
echo "the depot holds both pushes: $(git -C "$demo/work" log --oneline origin/main | head -1)"
echo "the service's cached repository: $LOOPBACK_REPOS/repos/demo.git"

bash "$lb" stop "$state" && echo "sshd and Apache stopped"
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$demo"' EXIT
kill -TERM "$server_pid"
wait "$server_pid" && echo "v9d-standin stopped"
