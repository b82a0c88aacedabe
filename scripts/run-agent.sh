#!/usr/bin/env bash
# Installs what is needed, builds the programs, and runs the agent's main job
# in a private sandbox (its own network and mount namespaces): Apache with
# ModSecurity is attacked from a client namespace and the agent blocks the
# client (scripts/agent-demo.sh tells the story as it goes).
set -euo pipefail
cd "$(dirname "$0")/.."
# Installing and building print nothing unless they fail: the story is what
# the job shows.
bash scripts/install-deps.sh
build=${QTEL_BUILD_DIR:-build-release}
bash scripts/quietly.sh cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQTEL_BUILD_TESTS=OFF -DQTEL_BUILD_BENCH=OFF
bash scripts/quietly.sh cmake --build "$build" -j"$(nproc)" --target tarrowind qtel-example-wafd

exec scripts/sandbox-run.sh bash scripts/agent-demo.sh "$PWD" "$PWD/$build/tarrowind/tarrowind" "$PWD/$build/examples/qtel-example-wafd"
