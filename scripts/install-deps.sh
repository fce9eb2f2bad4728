#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need.  As root it
# installs what is missing; otherwise it prints the apt-get line to run.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev binutils clang-format clang-tidy libbenchmark-dev)
packages+=(clang-14 libclang-rt-14-dev valgrind) # reliability suites: libFuzzer, memcheck
# plughost: its argument parser, and GNU time for its memory benchmark.
packages+=(libcli11-dev time)
# The SVG plots rendered in a browser (docs.plots), rsvg-convert the fallback.
packages+=(chromium librsvg2-bin fonts-dejavu-core)
packages+=(gfortran) # the Fortran host quick start (examples/hosts/host.f90)
# The Python module's tests and the examples of docs/python.md (Debian's /usr/bin/python3).
packages+=(python3 python3-numpy python3-pytest python3-matplotlib python3-dask python3-distributed python3-venv)
# The speed comparison in bench/ and docs/python.md, and its numba example.
packages+=(python3-numba python3-numexpr)
[[ $# -gt 0 ]] && packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
