#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")"
# What every suite needs, with the cross compilers and emulators of the
# Windows suite (MinGW-w64, Wine) and the Linux aarch64 suite (qemu-user).
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 \
  g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
cmake --workflow --preset ci
# The Linux release archive run on Debian 11 (glibc 2.31), in a chroot.
tests/old_system_test.sh build/ci
# The Windows DLLs, cross-built and tested through LoadLibrary under Wine.
cmake --workflow --preset windows
# The Linux aarch64 libraries, cross-built and tested under qemu-aarch64.
cmake --workflow --preset aarch64
scripts/reliability.sh 60 # sanitizers, valgrind, 60 s of fuzzing per target
