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
# plughost starts itself again for each plug-in it runs, through the same emulator.
if [[ ${#emulator[@]} -gt 0 ]]; then
  export PLUGHOST_EMULATOR="${emulator[*]}"
fi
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

# The tool knows the example only from the description in its file: its
# names and units in info, --set by name, the names in eval's header, and a
# place in demo beside the project's own plug-ins.
info=$("${plughost[@]}" info "$plugin" | tr -d '\r')
for line in 'arguments   2: mass, speed (from the message "Two arguments expected"; names from the library'"'"'s description)' \
  '  arg0      mass: unit "kg", ordinary range 0 to 100' \
  '  arg1      speed: unit "m/s", ordinary range -50 to 50' 'result      unit "J"'; do
  grep -qxF "$line" <<<"$info" || fail "info lacks: $line"
done
out=$("${plughost[@]}" eval "$plugin" --set mass=2 --sweep 0:2:3 | tr -d '\r')
[[ $out == $'mass,speed,PLUG_exampleKineticEnergy_v1\n2,0,0\n2,1,1\n2,2,4' ]] ||
  fail "eval --set mass=2 --sweep: $out"
# Without a folder, demo finds the installed plug-ins from the installed tool.
out=$("${plughost[@]}" demo | tr -d '\r')
grep -qxF 'PLUG_heliumHeatCap_v1: T (K) -> result (J/(m^3 K))' <<<"$out" ||
  fail "demo without a folder does not find lib/plug_functions/plugins: $out"
mkdir -p demo
cp "$work/prefix/lib/plug_functions/plugins/"* "$plugin" demo/
out=$("${plughost[@]}" demo demo | tr -d '\r')
for line in 'PLUG_exampleKineticEnergy_v1: mass (kg), speed (m/s) -> result (J)' \
  'PLUG_heliumHeatCap_v1: T (K) -> result (J/(m^3 K))'; do
  grep -qxF "$line" <<<"$out" || fail "demo lacks: $line"
done
grep -qF 'getLastError: "Mass is negative!"' <<<"$out" || fail "demo shows no failing call"

# The kit refuses at build time what can only go wrong.
# refused NAME MESSAGE EDIT...: the example with the sed EDITs applied must
# not build, and the build must say MESSAGE.
refused() {
  local name=$1 message=$2
  shift 2
  local dir="$work/refused/$name"
  mkdir -p "$dir"
  cp "$example"/* "$dir/"
  for edit in "$@"; do
    sed -i "$edit" "$dir/CMakeLists.txt" "$dir/descriptor.hpp"
  done
  local log="$dir/build.log" args=("${configure[@]}")
  args[1]=$dir # -S
  args[3]=$dir/build # -B
  if cmake "${args[@]}" >"$log" 2>&1 &&
    cmake --build "$dir/build" >>"$log" 2>&1; then
    fail "$name: built"
  elif ! grep -qF "$message" "$log"; then
    cat "$log"
    fail "$name: no \"$message\""
  fi
}
refused other_name "add_plugin's name differs from the descriptor's identifier" \
  's/add_plugin(PLUG_exampleKineticEnergy_v1/add_plugin(PLUG_otherName_v1/'
refused invalid_name "not a function identifier" \
  's/PLUG_exampleKineticEnergy_v1/example-kinetic-energy/g'
refused count_message "argCountMessage states another number than argCount" \
  's/Two arguments expected/Three arguments expected/'

[[ $status == 0 ]] && echo "example: built from the installed package; check, eval, info, demo and the build-time refusals pass"
exit $status
