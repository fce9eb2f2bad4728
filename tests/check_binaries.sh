#!/usr/bin/env bash
# Checks the built plug-ins as a host's loader sees them: the file name, the
# exported symbols (exactly the four), the libraries they need (only the
# C library and libm), and the glibc symbol versions they ask for (none newer
# than GLIBC_2.17, so they load on older distributions).
set -euo pipefail
dir=$1
shift
status=0
fail() { echo "FAIL: $*"; status=1; }
expected_exports=$'eval\ngetLastError\ninit\nreturn_test_yaml'
newest_glibc=2.17
for id in "$@"; do
  lib="$dir/$id.so"
  [[ -f $lib ]] || { fail "$lib missing"; continue; }
  [[ ! -e "$dir/lib$id.so" ]] || fail "$dir/lib$id.so exists"
  exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
  [[ $exports == "$expected_exports" ]] || fail "$id exports: $(echo $exports)"
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  for lib_needed in $needed; do
    case $lib_needed in
      libc.so.*|libm.so.*) ;;
      *) fail "$id needs $lib_needed" ;;
    esac
  done
  versions=$(objdump -T "$lib" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tr '\n' ' ')
  for version in $versions; do
    newer=$(printf '%s\n' "${version#GLIBC_}" "$newest_glibc" | sort -V | tail -n1)
    if [[ $newer != "$newest_glibc" ]]; then
      symbols=$(objdump -T "$lib" | grep -F "($version)" | awk '{print $NF}' | tr '\n' ' ')
      fail "$id asks for $version (${symbols% })"
    fi
  done
  # A unique (STB_GNU_UNIQUE) symbol would keep the library from unloading.
  if readelf -sW --dyn-syms "$lib" | grep -q UNIQUE; then fail "$id has a unique symbol"; fi
  echo "$id: exports [$(echo $exports)], needs [${needed% }], glibc versions [${versions% }]"
done
exit $status
