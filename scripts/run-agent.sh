#!/usr/bin/env bash
# Installs what is needed, builds the programs, and runs the agent's main job
# in a private sandbox (its own network and mount namespaces) on the example
# merged configuration, then stops it with SIGTERM and shows its log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QTEL_BUILD_DIR:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQTEL_BUILD_TESTS=OFF -DQTEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tarrowind
export QTEL_RUN_SECONDS=${QTEL_RUN_SECONDS:-5}
exec scripts/sandbox-run.sh bash scripts/agent-demo.sh "$PWD" "$PWD/$build/tarrowind/tarrowind"
