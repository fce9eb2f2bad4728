#!/usr/bin/env bash
# Checks that every relative link of every Markdown page under ROOT resolves:
# the file or folder exists, and a #fragment names a heading of the page it
# points to (GitHub's heading anchors). Links to web addresses are not
# followed. Folders named build* and hidden ones are not searched.
# Usage: check_links.sh ROOT
set -euo pipefail
root=$1
cd "$root"

# The anchors of a page's headings, one a line, as GitHub makes them:
# lower case, punctuation dropped (hyphens and underscores kept), spaces as
# hyphens; the second heading of a name gets -1, and so on.
anchors() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    /^#+[ \t]/ {
      text = $0
      sub(/^#+[ \t]+/, "", text)
      sub(/[ \t]+#*[ \t]*$/, "", text)
      text = tolower(text)
      gsub(/[^a-z0-9 _\200-\377-]/, "", text)
      gsub(/ /, "-", text)
      if (text in seen) { seen[text]++; text = text "-" seen[text] } else { seen[text] = 0 }
      print text
    }' "$1"
}

# Every inline link target of a page outside code blocks and code spans, one a line.
targets() {
  awk '
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)]*\)/)) {
        print substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

status=0
pages=0
links=0
while IFS= read -r -d '' page; do
  pages=$((pages + 1))
  dir=$(dirname "$page")
  while IFS= read -r target; do
    case $target in
    http://* | https://* | mailto:*) continue ;;
    esac
    links=$((links + 1))
    path=${target%%#*}
    fragment=
    [[ $target == *#* ]] && fragment=${target#*#}
    if [[ -z $path ]]; then
      resolved=$page
    else
      resolved=$dir/$path
    fi
    if [[ ! -e $resolved ]]; then
      echo "FAIL: $page: link to $target: $resolved does not exist"
      status=1
      continue
    fi
    if [[ -n $fragment ]]; then
      if [[ ! -f $resolved || $resolved != *.md ]] || ! anchors "$resolved" | grep -qxF -- "$fragment"; then
        echo "FAIL: $page: link to $target: no heading #$fragment in $resolved"
        status=1
      fi
    fi
  done < <(targets "$page")
done < <(find . \( -name 'build*' -o -name '.?*' \) -prune -o -name '*.md' -type f -print0)
echo "$pages pages, $links relative links checked in $root"
((pages > 0)) || {
  echo "FAIL: no Markdown page under $root"
  exit 1
}
exit $status
