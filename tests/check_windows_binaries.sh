#!/usr/bin/env bash
# Checks the Windows build as the Windows loader sees it, from the PE import
# and export tables:
#   - each plug-in is <identifier>.dll, exports exactly the four undecorated
#     names, imports only KERNEL32.dll and msvcrt.dll, and takes pow from
#     msvcrt.dll (not MinGW's own), and holds no aligned move of a 256-bit
#     register (the Windows stack is only 16-byte aligned, and GCC does not
#     realign it for AVX spills);
#   - each executable starts without any MinGW runtime DLL (libstdc++-6,
#     libgcc_s_seh-1, libwinpthread-1, ...), and the test program (the first
#     one) compares with the same msvcrt.dll pow.
# Usage: check_windows_binaries.sh OBJDUMP PLUGIN_DIR ID... -- TEST_EXE [EXE...]
set -euo pipefail
objdump=$1
dir=$2
shift 2
plugins=()
while [[ $# -gt 0 && $1 != -- ]]; do
  plugins+=("$1")
  shift
done
[[ $# -gt 0 ]] && shift
executables=("$@")

status=0
fail() { echo "FAIL: $*"; status=1; }
expected_exports=$'eval\ngetLastError\ninit\nreturn_test_yaml'

# The names a PE file imports: "DLL function" per line.
imports() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name: / { dll = $3; next }
    dll != "" && /^\t[0-9a-f]+\t/ { print dll, $NF; next }
    /^$/ { dll = "" }'
}
exports() {
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
    on && /^\t\[/ { print $NF; next } on { on = 0 }' | sort
}
dlls_of() { awk '{print $1}' <<<"$1" | sort -u | tr '\n' ' '; }

for id in "${plugins[@]}"; do
  lib="$dir/$id.dll"
  [[ -f $lib ]] || { fail "$lib missing"; continue; }
  [[ ! -e "$dir/lib$id.dll" ]] || fail "$dir/lib$id.dll exists"
  names=$(exports "$lib")
  [[ $names == "$expected_exports" ]] || fail "$id exports: $(echo $names)"
  table=$(imports "$lib")
  dlls=$(dlls_of "$table")
  for dll in $dlls; do
    case $dll in
      KERNEL32.dll | msvcrt.dll) ;;
      *) fail "$id imports $dll" ;;
    esac
  done
  grep -qx 'msvcrt.dll pow' <<<"$table" || fail "$id does not take pow from msvcrt.dll"
  aligned=$("$objdump" -d "$lib" | grep -cE 'vmov(ap[sd]|dqa(64)?)[[:space:]].*%ymm' || true)
  [[ $aligned == 0 ]] || fail "$id has $aligned aligned 256-bit moves"
  echo "$id.dll: exports [$(echo $names)], imports [${dlls% }]"
done

for exe in "${executables[@]}"; do
  [[ -f $exe ]] || { fail "$exe missing"; continue; }
  table=$(imports "$exe")
  dlls=$(dlls_of "$table")
  for dll in $dlls; do
    case ${dll,,} in
      lib*.dll) fail "$(basename "$exe") needs $dll" ;;
    esac
  done
  if [[ $exe == "${executables[0]}" ]]; then
    grep -qx 'msvcrt.dll pow' <<<"$table" || fail "$(basename "$exe") does not take pow from msvcrt.dll"
  fi
  echo "$(basename "$exe"): imports [${dlls% }]"
done
exit $status
