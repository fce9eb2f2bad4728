#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite: the
# independent ones side by side when the machine has the cores, one after
# another when it has few.  Each suite writes its own log under
# build/test-logs/; a failing suite's tail is printed, and a table of every
# suite's status and time ends the run.  Exits non-zero if any suite failed.
#
# TEST_BUDGET (default 1) scales what a run may spend beyond the fixed tests:
# the fuzzing seconds per target (60 x TEST_BUDGET).  TEST_CORES (default
# nproc, which honours taskset) sets how many cores the run plans for.
set -euo pipefail
cd "$(dirname "$0")"
# What every suite needs, with the cross compilers and emulators of the
# Windows suite (MinGW-w64, Wine) and the Linux aarch64 suite (qemu-user).
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 \
  g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user

cores=${TEST_CORES:-$(nproc)}
budget=${TEST_BUDGET:-1}
if [[ ! $cores =~ ^[1-9][0-9]*$ ]] || [[ ! $budget =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ ]]; then
  echo "TEST_CORES must be a whole number above 0, TEST_BUDGET a number" >&2
  exit 2
fi
fuzz_seconds=$(awk -v b="$budget" 'BEGIN { s = int(60 * b + 0.5); print (s < 1 ? 1 : s) }')
# Side by side, the suites share the cores: a build or a ctest run each takes
# about a third of them, since they rarely all compile or test at once.
if ((cores >= 6)); then
  side_by_side=1
  jobs=$(((cores + 2) / 3))
  load_limit=(-l "$cores")
else
  side_by_side=0
  jobs=$cores
  load_limit=()
fi
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
export PLUG_FUZZ_PARALLEL=$((cores >= 6 ? 5 : 1))

logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

# The suites, each a command line; their logs are $logs/NAME.log.
# A preset's configure, build and tests.  Side by side, a build holds back
# while the machine's load is above its cores (ninja -l; one job still runs),
# so that builds leave the cores to the suites that are testing.  One suite
# at a time needs no such limit, and the load average counts work outside
# this run's cores (taskset), which would hold a lone build to one job.
# (ctest --test-load would start nothing while other work loads the machine.)
# workflow PRESET [CTEST ARGS...]
workflow() {
  local preset=$1
  shift
  cmake --preset "$preset" && cmake --build --preset "$preset" -- "${load_limit[@]}" &&
    ctest --preset "$preset" "$@"
}
# Formatting and clang-tidy take a core each per unit and starve on a
# machine the other suites load: they run as a suite of their own, last.
suite_ci() { workflow ci -E '^lint[.]'; }
suite_lint() { ctest --preset ci -R '^lint[.]' --parallel "$cores"; }
# The Linux release archive run on Debian 11 (glibc 2.31), in a chroot.
suite_old_system() { tests/old_system_test.sh build/ci; }
suite_valgrind() { scripts/valgrind.sh build/ci; }
# The Windows DLLs, cross-built and tested through LoadLibrary under Wine.
suite_windows() { workflow windows; }
# The Linux aarch64 libraries, cross-built and tested under qemu-aarch64.
suite_aarch64() { workflow aarch64; }
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
suite_asan() { workflow asan; }
# The concurrency test and eval --jobs under ThreadSanitizer.
suite_tsan() { workflow tsan; }
suite_fuzz() { scripts/fuzz.sh "$fuzz_seconds"; }

# run NAME: runs suite NAME into its log; records its status and seconds.
run() {
  local name=$1 started=$SECONDS status=0
  "suite_${name//-/_}" >"$logs/$name.log" 2>&1 </dev/null || status=$?
  echo "$status $((SECONDS - started))" >"$logs/$name.result"
  if ((status == 0)); then
    echo "[$(date -u +%T)] $name passed in $((SECONDS - started)) s"
  else
    echo "[$(date -u +%T)] $name FAILED (status $status) in $((SECONDS - started)) s; its log's tail:"
    tail -40 "$logs/$name.log" | sed "s/^/  $name| /"
  fi
}

# What needs build/ci runs after the Linux suite, in that order.
linux_chain() {
  run ci
  run old-system
  run valgrind
}

echo "test.sh: $cores cores, ${jobs} build and test jobs per suite, fuzzing ${fuzz_seconds} s per target;" \
  "logs in $logs/"
started=$SECONDS
# Longest first, so that the slowest suite sets the pace.
suites=(windows aarch64 asan tsan fuzz)
if ((side_by_side)); then
  pids=()
  linux_chain &
  pids+=($!)
  for name in windows aarch64 asan; do
    run "$name" &
    pids+=($!)
  done
  # Fuzzing gets what it runs for in executions, not seconds: it starts after
  # the short tsan suite, when most builds are done.
  (
    run tsan
    run fuzz
  ) &
  pids+=($!)
  wait "${pids[@]}"
else
  linux_chain
  for name in "${suites[@]}"; do
    run "$name"
  done
fi
run lint

# The summary: each suite's status, time and closing lines.
failed=0
echo
printf '%-11s %-7s %7s  %s\n' suite status seconds result
for name in ci old-system valgrind "${suites[@]}" lint; do
  read -r status seconds <"$logs/$name.result" || status=1 seconds="?"
  if [[ $status == 0 ]]; then word=passed; else word=FAILED failed=1; fi
  # ctest's own verdict, or the last line of a script suite.
  result=$(grep -E '^[0-9]+% tests passed' "$logs/$name.log" | tail -1 || true)
  [[ -n $result ]] || result=$(grep -v '^\s*$' "$logs/$name.log" | tail -1)
  # ctest prints a repeated run's verdict without the "k/n" count before it.
  retried=$(grep -cE '^ +Test +#[0-9]+: .* Passed' "$logs/$name.log" || true)
  [[ $retried == 0 ]] || result+=" ($retried passed on their second run)"
  printf '%-11s %-7s %7s  %s\n' "$name" "$word" "$seconds" "$result"
  # The slowest tests, to keep an eye on the time limit of each.  awk reads
  # to the end: a reader that stops early (head) would kill sort with SIGPIPE,
  # and pipefail would end the run with a failure in its summary.
  slowest=$(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 s \1/p' "$logs/$name.log" |
    sort -rn | awk 'NR <= 3 { printf "%s%s", (NR > 1 ? ", " : ""), $0 }')
  [[ -z $slowest ]] || printf '%-27s slowest: %s\n' '' "$slowest"
done
echo "total: $((SECONDS - started)) s on $cores cores"
if ((failed)); then
  echo "test.sh: FAILED (see the logs in $logs/)"
  exit 1
fi
echo "test.sh: every suite passed"
