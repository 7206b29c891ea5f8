#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: does nothing but a quick check when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libboost-dev
  picojson-dev nlohmann-json3-dev
  liblua5.3-dev lua5.3 lua-cjson-dev lua-argparse
  libsqlite3-dev libcurl4-openssl-dev
  librust-blake3-dev b3sum
  git git-lfs
  # The diff tests check their output against GNU patch.
  patch
  # scripts/fuzz.sh: clang only recommends the sanitizer and libFuzzer runtimes.
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  # The linker of every build (CMakeLists.txt): far faster than ld.
  lld
  # scripts/loopback.sh: our own sshd and Apache for the end-to-end tests,
  # and curl for the tests' raw HTTP requests.
  openssh-server openssh-client apache2 curl
  # scripts/bench.sh: where a request's time goes (KORVO_BENCH_TRACE).
  strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The OS account that sshd logs Git users in as and Apache runs the CGI as,
# for the end-to-end tests and the demo. useradd -r leaves it locked, which
# our sshd (UsePAM no) refuses even for key logins; '*' unlocks it without
# any password.
# Its home exists so that sshd's sessions can start there.
. "$(dirname "$0")/account.sh"
if ! id -u "$KORVO_ACCOUNT" >/dev/null 2>&1; then
  echo "setup: creating the service account $KORVO_ACCOUNT"
  useradd -r -U -M -d "$KORVO_ACCOUNT_HOME" -s /bin/sh "$KORVO_ACCOUNT"
fi
if [ "$(getent shadow "$KORVO_ACCOUNT" | cut -d: -f2)" != '*' ]; then
  usermod -p '*' "$KORVO_ACCOUNT"
fi
if [ ! -d "$KORVO_ACCOUNT_HOME" ]; then
  install -d -o "$KORVO_ACCOUNT" -g "$KORVO_ACCOUNT" -m 0750 "$KORVO_ACCOUNT_HOME"
fi
