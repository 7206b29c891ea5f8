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
