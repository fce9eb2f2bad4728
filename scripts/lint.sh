#!/usr/bin/env bash
# clang-format and clang-tidy over the project's own sources.
# Usage: scripts/lint.sh BUILD_DIR [format | tidy K N]
#   (a build with compile_commands.json; with no mode, both over everything.
#   "format" checks the formatting alone; "tidy K N" runs clang-tidy on the
#   compile commands whose place in the list is K modulo N, one at a time,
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
# A shard is a share of the compile commands, not of the files: a fixture
# source is built once per fault it can be made to have, and clang-tidy
# checks each of those builds, so one such file alone is a minute's work.
# The shard's commands go to a database of its own.
database=$build/lint-shards/$shard
mkdir -p "$database"
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.(c|cpp)$' |
  python3 -c '
import json, os, sys
build, shard, shards, database = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ours = {os.path.abspath(line.strip()) for line in sys.stdin if line.strip()}
with open(os.path.join(build, "compile_commands.json")) as f:
    entries = [e for e in json.load(f) if os.path.abspath(e["file"]) in ours]
entries.sort(key=lambda e: (e["file"], e.get("output", ""), e.get("command", "")))
mine = entries[shard::shards]
with open(os.path.join(database, "compile_commands.json"), "w") as f:
    json.dump(mine, f)
for name in sorted({e["file"] for e in mine}):
    print(name)
' "$build" "$shard" "$shards" "$database")
[[ ${#units[@]} -gt 0 ]] || { echo "lint: no translation unit in shard $shard of $shards"; exit 0; }
out=$(printf '%s\0' "${units[@]}" |
  xargs -0 -n 1 -P "$parallel" clang-tidy -p "$database" --quiet 2>/dev/null |
  grep -E '^[^ ].*(warning|error):' || true)
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
echo "lint clean: ${#units[@]} translation units tidy"
