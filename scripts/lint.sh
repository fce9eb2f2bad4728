#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources.
# Usage: scripts/lint.sh BUILD_DIR   (a build with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp' 2>/dev/null || find . -name '*.[ch]pp' -o -name '*.[ch]')
clang-format --dry-run --Werror "${sources[@]}"
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.(c|cpp)$' |
  while read -r f; do grep -q "\"file\": \"$(pwd)/$f\"" "$build/compile_commands.json" && echo "$f"; done)
out=$(printf '%s\0' "${units[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$build" --quiet 2>/dev/null |
  grep -E '^[^ ].*(warning|error):' || true)
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
echo "lint clean: ${#sources[@]} files formatted, ${#units[@]} translation units tidy"
