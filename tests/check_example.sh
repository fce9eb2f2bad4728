#!/usr/bin/env bash
# Builds the example plug-in the way a user outside the project does: installs
# this build into a fresh prefix, configures examples/kinetic_energy against
# the installed CMake package (same generator, compilers and toolchain file as
# this build), builds it, checks its binary, and runs the installed plughost
# on it: `check` (every rule passes) and `eval` on a few points.
# Usage: check_example.sh BUILD_DIR EXAMPLE_DIR WORK_DIR GENERATOR TOOLCHAIN_FILE|- C CXX
#          EXE_SUFFIX LIB_SUFFIX [EMULATOR...] -- BINARY_CHECK...
# BINARY_CHECK is called with the plug-in folder and the identifier appended.
set -euo pipefail
build=$1 example=$2 work=$3 generator=$4 toolchain=$5 cc=$6 cxx=$7 exe=$8 lib=$9
shift 9
emulator=()
while [[ $1 != -- ]]; do
  emulator+=("$1")
  shift
done
shift
binary_check=("$@")
id=PLUG_exampleKineticEnergy_v1

rm -rf "$work"
mkdir -p "$work"
run() { # a step; its output only when it fails
  "$@" >"$work/step.log" 2>&1 || {
    cat "$work/step.log"
    echo "FAIL: $*"
    exit 1
  }
}
run cmake --install "$build" --prefix "$work/prefix"
configure=(-S "$example" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
if [[ $toolchain == - ]]; then
  configure+=(-DCMAKE_PREFIX_PATH="$work/prefix")
else
  # A cross build looks for packages only below its target's root, so it is
  # given the package's folder itself.
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain"
    -DPlugFunctions_DIR="$work/prefix/lib/cmake/PlugFunctions")
fi
run cmake "${configure[@]}"
run cmake --build "$work/build"
plugin="$work/build/plugins/$id$lib"
[[ -f $plugin ]] || {
  echo "FAIL: $plugin not built"
  exit 1
}
"${binary_check[@]}" "$work/build/plugins" "$id"

# The library by a relative path: on Windows a leading slash would read as
# an option.
cd "$work"
plugin=build/plugins/$id$lib
plughost=("${emulator[@]}" "$work/prefix/bin/plughost$exe")
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
"${plughost[@]}" check "$plugin" | tr -d '\r' | tee "$work/check.txt"
grep -qx 'all rules pass' "$work/check.txt" || fail "plughost check"

# eval CSV_IN EXPECTED_STDOUT EXPECTED_STDERR EXPECTED_EXIT
eval_case() {
  local out err code=0
  out=$(printf '%b' "$1" | "${plughost[@]}" eval "$plugin" - 2>"$work/stderr.txt") || code=$?
  out=$(tr -d '\r' <<<"$out")
  err=$(tr -d '\r' <"$work/stderr.txt")
  if [[ $out != "$2" || $err != "$3" || $code != "$4" ]]; then
    fail "eval of $(printf '%q' "$1"): exit $code, stdout:"
    echo "$out"
    echo "stderr: $err"
  fi
}
eval_case 'mass,speed\n2,3\n1,0.5\n0,-7\n3,-2\n' \
  $'mass,speed,PLUG_exampleKineticEnergy_v1\n2,3,9\n1,0.5,0.125\n0,-7,0\n3,-2,6' '' 0
eval_case 'mass,speed\n2,1\n-1,1\n2,2\n' \
  $'mass,speed,PLUG_exampleKineticEnergy_v1\n2,1,1' 'row 2: Mass is negative!' 1
eval_case 'mass,speed\n1e300,1e10\n' \
  'mass,speed,PLUG_exampleKineticEnergy_v1' 'row 1: Output is inf' 1
[[ $status == 0 ]] && echo "example: built from the installed package, check and eval pass"
exit $status
