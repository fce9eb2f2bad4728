#!/usr/bin/env bash
# Builds the differential fuzz targets, the one of plughost's input side and
# the one of the description reader
# (preset fuzz: clang-14, libFuzzer, ASan + UBSan) and runs each for a
# bounded time from the committed seed corpus; prints the executions reached.  A finding stops with its input
# saved under build/fuzz/run/.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
# PLUG_FUZZ_PARALLEL (default 1): how many targets run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
run=build/fuzz/run
rm -rf "$run"
mkdir -p "$run"

parallel=${PLUG_FUZZ_PARALLEL:-1}
[[ $parallel =~ ^[1-9][0-9]*$ ]] || parallel=1

# run_fuzzer NAME CORPUS [OPTION...]: runs build/fuzz/tests/fuzz/fuzz_NAME
# from CORPUS; prints one line, and the finding's report if there is one.
run_fuzzer() {
  local name=$1 corpus=$2
  local fuzzer=build/fuzz/tests/fuzz/fuzz_$name
  mkdir -p "$run/$name"
  # New inputs go to the run's own corpus; the committed seeds stay as they are.
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${@:3}" \
      -artifact_prefix="$run/$name-" "$run/$name" "$corpus" >"$run/$name.log" 2>&1; then
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$name.log")
    echo "fuzz_$name: $executions executions in ${seconds} s, no finding" \
      "($(ls "$run/$name" | wc -l) corpus inputs)"
  else
    echo "fuzz_$name: FINDING (log $run/$name.log)"
    grep -E '^(PLUG_|input fuzzer|SUMMARY|==[0-9]+==ERROR)|Test unit written' "$run/$name.log" ||
      tail -20 "$run/$name.log"
    return 1
  fi
}

# fuzz NAME CORPUS [OPTION...]: run_fuzzer in the background, at most
# $parallel at once; its line is printed when it ends.
pids=()
fuzz() {
  while (($(jobs -rp | wc -l) >= parallel)); do
    wait -n || true
  done
  run_fuzzer "$@" >"$run/$1.summary" 2>&1 &
  pids+=($!)
}

for corpus in tests/fuzz/corpus/PLUG_*; do
  identifier=${corpus##*/}
  name=${identifier#PLUG_}
  fuzz "${name%_v*}" "$corpus"
done
# The input side of plughost: inputs long enough to cross the reader's
# 64 KiB buffer twice (its 1 MiB line limit has unit tests), and any single
# allocation above 64 MB is a finding.
fuzz input tests/fuzz/corpus/input -max_len=140000 -malloc_limit_mb=64
# The description reader: texts, and files built around them, a little past
# the 64 KiB bound a description may have.
fuzz description tests/fuzz/corpus/description -max_len=70000 -malloc_limit_mb=64
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
cat "$run"/*.summary
exit $status
