#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET ...]
#
# Builds build-fuzz/ with clang 19 (Debian's clang-19 and libclang-rt-19-dev;
# the g++ build is untouched), AddressSanitizer and UBSan, writes each
# target's seed corpus (from the real samples, testdata/samples or
# QTEL_SAMPLES_DIR, and the targets' own examples), and runs each target for
# SECONDS (default 60). The targets are those of the replay programs
# (`<group>_fuzz_replay --list`); default: all. QTEL_FUZZ_JOBS (default 1)
# targets run at a time. New inputs go to build-fuzz/corpus/<target>/,
# crashes to build-fuzz/crashes/<target>/, and one line per target
# (executions, peak memory, outcome) to build-fuzz/results.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
shift || true
wanted=("$@")
jobs=${QTEL_FUZZ_JOBS:-1}
groups=(modsec tarrowind gustmoor quillgate)

bash scripts/install-deps.sh --fuzz

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $san" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQTEL_FUZZ=ON -DQTEL_BUILD_TESTS=OFF -DQTEL_BUILD_BENCH=OFF >/dev/null

# The replay programs name their group's targets and write the seeds.
replays=()
for g in "${groups[@]}"; do replays+=("${g}_fuzz_replay"); done
cmake --build build-fuzz -j3 --target "${replays[@]}"

declare -A replay_of
all=()
for g in "${groups[@]}"; do
  bin=$(find build-fuzz -type f -name "${g}_fuzz_replay" | head -1)
  for t in $("$bin" --list); do
    replay_of[$t]=$bin
    all+=("$t")
  done
done
((${#wanted[@]})) || wanted=("${all[@]}")

build_targets=()
for t in "${wanted[@]}"; do
  [[ -n "${replay_of[$t]:-}" ]] || { echo "no fuzz target $t (targets: ${all[*]})" >&2; exit 2; }
  build_targets+=("${t}_fuzzer")
done
cmake --build build-fuzz -j3 --target "${build_targets[@]}"

run_one() {
  local t=$1 fuzzer corpus=build-fuzz/corpus/$1 seeds=build-fuzz/seeds/$1 crashes=build-fuzz/crashes/$1
  fuzzer=$(find build-fuzz -type f -name "${t}_fuzzer" | head -1)
  mkdir -p "$corpus" "$crashes"
  rm -rf "$seeds" && mkdir -p "$seeds"
  "${replay_of[$t]}" --write-corpus "$t" "$seeds" >/dev/null
  local outcome=ok
  # Quiet logs: the readers warn about every odd input.
  if ! "$fuzzer" -max_total_time="$secs" -print_final_stats=1 -max_len=65536 \
      -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$crashes/" "$corpus" "$seeds" 2>"build-fuzz/$t.log"; then
    outcome="FAILED (see build-fuzz/$t.log and $crashes/)"
  fi
  local execs rss
  execs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "build-fuzz/$t.log" | grep -Eo '[0-9]+$' || echo "?")
  rss=$(grep -Eo '^stat::peak_rss_mb: *[0-9]+' "build-fuzz/$t.log" | grep -Eo '[0-9]+$' || echo "?")
  printf '%s\t%ss\t%s execs\t%s MB\t%s\n' "$t" "$secs" "$execs" "$rss" "$outcome" | tee -a build-fuzz/results.tsv
  [[ $outcome == ok ]]
}

status=0
running=0
for t in "${wanted[@]}"; do
  run_one "$t" &
  if ((++running >= jobs)); then
    wait -n || status=1
    ((running--))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  ((running--))
done
exit $status
