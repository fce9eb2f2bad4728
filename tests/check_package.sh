#!/usr/bin/env bash
# Builds the release archive with CPack and checks that it holds what a user
# needs: every entry given (paths inside the archive's top folder), and that
# every relative link of every Markdown page in it resolves inside it; and,
# after --only-at-top, the only names its top folder may hold.
# Usage: check_package.sh CPACK BUILD_DIR ARCHIVE ENTRY... [--only-at-top NAME...]
set -euo pipefail
cpack=$1
build=$2
archive=$3
shift 3
entries=()
while [[ $# -gt 0 && $1 != --only-at-top ]]; do
  entries+=("$1")
  shift
done
[[ $# -gt 0 ]] && shift
allowed_top=("$@")
rm -f "$archive"
(cd "$build" && "$cpack" >cpack.log 2>&1) || {
  cat "$build/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
[[ -f $archive ]] || {
  echo "FAIL: $archive not produced"
  exit 1
}
top=$(basename "$archive")
top=${top%.zip}
top=${top%.tar.gz}
listing=$(cmake -E tar tf "$archive")
echo "$archive:"
echo "$listing" | sed 's/^/  /'
status=0
for entry in "${entries[@]}"; do
  grep -qxF "$top/$entry" <<<"$listing" || {
    echo "FAIL: $entry missing"
    status=1
  }
done
if [[ ${#allowed_top[@]} -gt 0 ]]; then
  while read -r name; do
    [[ " ${allowed_top[*]} " == *" $name "* ]] || {
      echo "FAIL: $name loose at the top (only ${allowed_top[*]} belong there)"
      status=1
    }
  done < <(sed -n "s|^$top/\([^/]*\).*|\1|p" <<<"$listing" | sort -u)
fi
# Unpacked as a user unpacks it, away from the source tree.
unpacked=$build/archive_unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$archive")
"$(dirname "$0")/check_links.sh" "$unpacked/$top" || status=1
exit $status
