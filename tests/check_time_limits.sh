#!/usr/bin/env bash
# No test may run longer than two minutes: the test presets give every test
# that limit, and a test's own TIMEOUT may only lower it.  Reads the test
# files ctest itself reads, so tests added anywhere are covered.
# Usage: check_time_limits.sh BUILD_DIR [LIMIT_SECONDS]   (default 120)
set -euo pipefail
build=${1:?usage: check_time_limits.sh BUILD_DIR [LIMIT_SECONDS]}
limit=${2:-120}
over=$(find "$build" -name '*.cmake' \( -name 'CTestTestfile.cmake' -o -name '*_tests*.cmake' \) \
  -exec grep -HoE '\[=\[[^]]+\]=\] +PROPERTIES .*TIMEOUT ("|\[=+\[)?[0-9.]+' {} + |
  sed -E 's/^[^:]*:\[=\[([^]]+)\]=\].*TIMEOUT ("|\[=+\[)?([0-9.]+)$/\3 \1/' |
  awk -v limit="$limit" '$1 > limit')
if [[ -n $over ]]; then
  echo "tests whose TIMEOUT is above ${limit} s (seconds, name):"
  echo "$over"
  exit 1
fi
echo "every TIMEOUT is at most ${limit} s"
