#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources.
# Usage: scripts/lint.sh BUILD_DIR [format | tidy K N]
#   (a build with compile_commands.json; with no mode, both over everything.
#   "format" checks the formatting alone; "tidy K N" runs clang-tidy on the
#   translation units whose place in the list is K modulo N, one at a time,
#   so that ctest can run N such shards side by side.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
mode=${2:-all}
mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp' 2>/dev/null || find . -name '*.[ch]pp' -o -name '*.[ch]')
if [[ $mode == all || $mode == format ]]; then
  clang-format --dry-run --Werror "${sources[@]}"
  [[ $mode == all ]] || { echo "lint clean: ${#sources[@]} files formatted"; exit 0; }
fi
shard=0 shards=1 parallel=$(nproc)
if [[ $mode == tidy ]]; then
  shard=${3:?shard} shards=${4:?shard count} parallel=1
fi
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.(c|cpp)$' |
  while read -r f; do grep -q "\"file\": \"$(pwd)/$f\"" "$build/compile_commands.json" && echo "$f"; done |
  awk -v k="$shard" -v n="$shards" '(NR - 1) % n == k')
[[ ${#units[@]} -gt 0 ]] || { echo "lint: no translation unit in shard $shard of $shards"; exit 0; }
out=$(printf '%s\0' "${units[@]}" |
  xargs -0 -n 1 -P "$parallel" clang-tidy -p "$build" --quiet 2>/dev/null |
  grep -E '^[^ ].*(warning|error):' || true)
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
echo "lint clean: ${#units[@]} translation units tidy"
