#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")"
# The Windows suite needs the MinGW-w64 cross compiler and Wine as well.
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64
# The Linux aarch64 suite needs the aarch64 cross compiler and qemu-user.
scripts/install-deps.sh g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
scripts/install-deps.sh
cmake --workflow --preset ci
# The Windows DLLs, cross-built and tested through LoadLibrary under Wine.
cmake --workflow --preset windows
# The Linux aarch64 libraries, cross-built and tested under qemu-aarch64.
cmake --workflow --preset aarch64
scripts/reliability.sh 60 # sanitizers, valgrind, 60 s of fuzzing per target
