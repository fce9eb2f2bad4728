#!/usr/bin/env bash
# The host quick starts as a new user runs them: installs this build into a
# fresh prefix, then compiles the C, C++ (CMake, plughost::Plugin) and
# Fortran hosts of examples/hosts against it, runs them and the Python one
# on the installed ratio step plug-in, and does the same with the C example
# of the README, taken from the page as it stands.
# Usage: check_hosts.sh BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR C_COMPILER CXX_COMPILER PYTHON
set -euo pipefail
build=$1 source=$2 work=$3 generator=$4 cc=$5 cxx=$6 python=$7
hosts=$source/examples/hosts

rm -rf "$work"
mkdir -p "$work"
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
run() { # a step; its output only when it fails
  "$@" >"$work/step.log" 2>&1 || {
    cat "$work/step.log"
    echo "FAIL: $*"
    exit 1
  }
}
run cmake --install "$build" --prefix "$work/prefix"
plugins=$work/prefix/lib/plug_functions/plugins

# expect NAME COMMAND...: the host prints the three values and the failure.
expect() {
  local name=$1 out
  shift
  if ! out=$("$@" 2>&1); then
    fail "$name: $out"
    return
  fi
  # Fortran writes 0.5 as 0.50000000000000000: the values are compared as numbers.
  awk 'NR == 1 { exit !(NF == 3 && $1 == 0.5 && $2 == 0.84375 && $3 == 1) }' <<<"$out" &&
    [[ $(sed -n 2p <<<"$out") == "failed: Output is nan" ]] || fail "$name printed: $out"
}

run "$cc" -std=c11 -Wall -Wextra -Werror -I "$work/prefix/include" "$hosts/host.c" -ldl -lm \
  -o "$work/c_host"
expect "C host (cc)" "$work/c_host" "$plugins"

run cmake -S "$hosts" -B "$work/cmake" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix"
run cmake --build "$work/cmake"
expect "C host (CMake)" "$work/cmake/c_host" "$plugins"
expect "C++ host" "$work/cmake/cpp_host" "$plugins"

run gfortran -std=f2008 -Wall -Werror "$hosts/host.f90" -ldl -o "$work/fortran_host" -J "$work"
expect "Fortran host" "$work/fortran_host" "$plugins"

expect "Python host" env -u PYTHONPATH "$python" "$hosts/host.py" "$plugins"

# The README's C example, as written, run where the plug-ins are.
awk '/^```c$/ { inside = 1; next } /^```$/ && inside { exit } inside' "$source/README.md" \
  >"$work/readme.c"
run "$cc" -std=c11 -Wall -Wextra -Werror -I "$work/prefix/include" "$work/readme.c" -ldl \
  -o "$work/readme_host"
out=$(cd "$plugins" && "$work/readme_host" 2>&1) || fail "README example: $out"
[[ $out == "0.5 1" ]] || fail "README example printed: $out"

[[ $status == 0 ]] && echo "hosts: the C, C++, Fortran and Python quick starts and the README's example build against the installed package and run"
exit $status
