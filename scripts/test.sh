#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QTEL_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
# Line tables are all the sanitizers' reports need; full debug information
# costs a third more compile time and larger links.
# A unity build parses the headers once for up to 16 files of a target: most
# of a sanitizer build's time goes to parsing the same headers again.
# Each program's package libraries are compiled together too
# (QTEL_PACKAGE_UNITY): most packages are a single file.
# Ninja starts a target's compilations before the libraries it links are
# built, and checks a built tree in a fraction of make's time; a directory
# that make built earlier is configured anew.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
# No test runs a benchmark, and the benchmarks' figures come from an
# optimised build without sanitizers (README): compiling them here cost about
# a tenth of the build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQTEL_SANITIZE=ON -DQTEL_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DQTEL_PACKAGE_UNITY=ON >/dev/null
cmake --build "$build" -j"$jobs"
# A unity batch lets a file use what an earlier file of its batch included,
# so the build above passes where a plain build stops; every file is also
# parsed on its own. Its flags come from a plain configuration that names
# the benchmarks too (configured only, never built).
cmake -S . -B "$build/include-check/commands" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQTEL_SANITIZE=ON \
  -DQTEL_BUILD_BENCH=ON -DCMAKE_UNITY_BUILD=OFF -DQTEL_PACKAGE_UNITY=OFF >/dev/null
python3 scripts/check-includes.py "$build" "$build/include-check/commands"
# Undefined behaviour ends a test program with a trap (SIGILL), which
# AddressSanitizer then reports with the stack of the failed check.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:handle_sigill=1}
cd "$build"
# Most tests spend their time waiting on real timers, processes and the
# kernel: four at a time keeps even two cores busy, and keeps the tests far
# from their limits on a loaded machine.
test_jobs=4
ctest --output-on-failure -j"$test_jobs" --timeout 600
