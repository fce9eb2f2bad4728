#!/usr/bin/env bash
# The reliability suites: the whole test suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency test and eval --jobs under ThreadSanitizer,
# valgrind memcheck on the plain build, and the differential fuzz targets.
# Usage: scripts/reliability.sh [FUZZ_SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset asan
cmake --workflow --preset tsan
cmake --preset ci >/dev/null
scripts/valgrind.sh build/ci
scripts/fuzz.sh "${1:-60}"
