#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --workflow --preset ci
scripts/reliability.sh 60 # sanitizers, valgrind, 60 s of fuzzing per target
