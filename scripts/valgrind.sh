#!/usr/bin/env bash
# Runs the test executables of a plain build under valgrind memcheck: any
# invalid access, use of uninitialised memory or leak fails.
# Usage: scripts/valgrind.sh [BUILD_DIR]   (default build/ci, built first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
cmake --build "$build"
export PLUGIN_DIR=$PWD/$build/plugins
# Resident memory under valgrind is valgrind's own; the load-cycle test skips
# its growth bound and leaves leaks to memcheck.
export PLUG_UNDER_VALGRIND=1
memcheck=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --track-origins=yes --quiet)

run() {
  local started=$SECONDS
  if ! "${memcheck[@]}" "$@" >"$log" 2>&1; then
    echo "valgrind: FAILED: $* (log $log)"
    grep -E '^==[0-9]+==|FAILED' "$log" | head -40
    exit 1
  fi
  echo "valgrind: clean: ${1##*/} ($((SECONDS - started)) s)"
}

log=$build/valgrind.log
# valgrind's CPU neither raises floating-point flags as the hardware does
# nor delivers traps, so the floating-point exception tests run in the other
# builds only.
run "$build/tests/plugin_tests" --gtest_filter='-FloatingPoint*:FpRegisters*'
run "$build/tests/reliability_tests"
for corpus in tests/fuzz/corpus/PLUG_*; do
  name=${corpus##*/PLUG_}
  run "$build/tests/fuzz/fuzz_replay_${name%_v*}" "$corpus"
done
run "$build/tests/fuzz/fuzz_replay_input" tests/fuzz/corpus/input
run "$build/tests/fuzz/fuzz_replay_description" tests/fuzz/corpus/description
run "$build/tests/plughost_input_tests"
