#!/usr/bin/env bash
# Checks the built Linux binaries as a loader sees them.
# Plug-ins: the file name, the exported symbols (exactly the four), the
# libraries they need (only the C library and libm), and the glibc symbol
# versions they ask for (none newer than GLIBC_2.17, so they load on older
# distributions).  Tools (after --): they start on the same systems, so the
# same glibc floor, no C++ runtime or libgcc to find, and only glibc's own
# libraries needed.
# Usage: check_binaries.sh PLUGIN_DIR ID... [-- TOOL...]
set -euo pipefail
dir=$1
shift
ids=()
while [[ $# -gt 0 && $1 != -- ]]; do
  ids+=("$1")
  shift
done
[[ $# -gt 0 ]] && shift
tools=("$@")
status=0
fail() { echo "FAIL: $*"; status=1; }
expected_exports=$'eval\ngetLastError\ninit\nreturn_test_yaml'
newest_glibc=2.17

# The GLIBC_ versions a binary asks for, each checked against the floor;
# sets `versions`.
check_glibc_versions() {
  local name=$1 file=$2 version newer symbols
  versions=$(objdump -T "$file" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tr '\n' ' ')
  for version in $versions; do
    newer=$(printf '%s\n' "${version#GLIBC_}" "$newest_glibc" | sort -V | tail -n1)
    if [[ $newer != "$newest_glibc" ]]; then
      symbols=$(objdump -T "$file" | grep -F "($version)" | awk '{print $NF}' | tr '\n' ' ')
      fail "$name asks for $version (${symbols% })"
    fi
  done
}

# The libraries a binary needs; sets `needed`.
needed_libraries() {
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
}

for id in "${ids[@]}"; do
  lib="$dir/$id.so"
  [[ -f $lib ]] || { fail "$lib missing"; continue; }
  [[ ! -e "$dir/lib$id.so" ]] || fail "$dir/lib$id.so exists"
  exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
  [[ $exports == "$expected_exports" ]] || fail "$id exports: $(echo $exports)"
  needed_libraries "$lib"
  for lib_needed in $needed; do
    case $lib_needed in
      libc.so.*|libm.so.*) ;;
      *) fail "$id needs $lib_needed" ;;
    esac
  done
  check_glibc_versions "$id" "$lib"
  # A unique (STB_GNU_UNIQUE) symbol would keep the library from unloading.
  if readelf -sW --dyn-syms "$lib" | grep -q UNIQUE; then fail "$id has a unique symbol"; fi
  echo "$id: exports [$(echo $exports)], needs [${needed% }], glibc versions [${versions% }]"
done

for tool in "${tools[@]}"; do
  name=$(basename "$tool")
  [[ -f $tool ]] || { fail "$tool missing"; continue; }
  needed_libraries "$tool"
  for lib_needed in $needed; do
    case $lib_needed in
      libc.so.*|libm.so.*|libdl.so.*|libpthread.so.*|ld-linux*.so.*) ;;
      *) fail "$name needs $lib_needed" ;;
    esac
  done
  check_glibc_versions "$name" "$tool"
  runtime=$(objdump -T "$tool" | { grep -oE '\((GLIBCXX|CXXABI|GCC)_[0-9.]+\)' || true; } | sort -u | tr '\n' ' ')
  [[ -z $runtime ]] || fail "$name asks for the C++ runtime or libgcc: ${runtime% }"
  echo "$name: needs [${needed% }], glibc versions [${versions% }]"
done
exit $status
