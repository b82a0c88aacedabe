#!/usr/bin/env bash
# Fuzzes the audit-record parsers and the header masking with libFuzzer.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET ...]
#
# Builds build-fuzz/ with clang 19 (Debian's clang-19 and libclang-rt-19-dev;
# the g++ build is untouched), AddressSanitizer and UBSan, writes each
# target's seed corpus from the real samples (testdata/samples, or
# QTEL_SAMPLES_DIR), and runs each target for SECONDS (default 60). Targets:
# serial, concurrent, json, mask (default: all). New inputs go to
# build-fuzz/corpus/<target>/, crashes to build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(serial concurrent json mask)

bash scripts/install-deps.sh --fuzz

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $san" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQTEL_FUZZ=ON -DQTEL_BUILD_TESTS=OFF -DQTEL_BUILD_BENCH=OFF >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("modsec_${t}_fuzzer" "modsec_${t}_replay"); done
cmake --build build-fuzz -j3 --target "${build_targets[@]}"

bin=build-fuzz/tarrowind/plugins/sensor/modsec/fuzz
status=0
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t seeds=build-fuzz/seeds/$t crashes=build-fuzz/crashes/$t
  mkdir -p "$corpus" "$crashes"
  rm -rf "$seeds" && mkdir -p "$seeds"
  "$bin/modsec_${t}_replay" --write-corpus "$seeds"
  echo "== $t: ${secs}s"
  # Quiet logs: the parsers warn about every odd record they meet.
  if ! "$bin/modsec_${t}_fuzzer" -max_total_time="$secs" -print_final_stats=1 -max_len=65536 \
      -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$crashes/" "$corpus" "$seeds" 2>"build-fuzz/$t.log"; then
    status=1
    echo "!! $t found a failure; see build-fuzz/$t.log and $crashes/"
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+ *DONE" "build-fuzz/$t.log" || true
done
exit $status
