#!/usr/bin/env bash
# plughost --version names the version and the commit of the build
# (VERSION+gCOMMIT, ".dirty" when tracked files differed), and the commit
# script still works outside a git checkout, where the commit is unknown.
# Usage: check_version.sh PLUGHOST SOURCE_DIR VERSION WORK_DIR
set -euo pipefail
plughost=$1 source=$2 version=$3 work=$4
status=0
said=$("$plughost" --version | tr -d '\r')
if commit=$(git -C "$source" rev-parse --short=12 HEAD 2>/dev/null); then
  [[ $said == "plughost $version+g$commit" || $said == "plughost $version+g$commit.dirty" ]] ||
    { echo "FAIL: plughost --version says \"$said\"; HEAD is $commit"; status=1; }
else
  [[ $said == "plughost $version (commit unknown: built outside a git checkout)" ]] ||
    { echo "FAIL: plughost --version says \"$said\" outside git"; status=1; }
fi

rm -rf "$work"
mkdir -p "$work/no_git"
GIT_CEILING_DIRECTORIES=$work cmake -DSOURCE_DIR="$work/no_git" -DHEADER="$work/version.h" \
  -DPYTHON="$work/_commit.py" -DVERSION="$version" -P "$source/cmake/BuildCommit.cmake"
grep -qF "\"$version (commit unknown: built outside a git checkout)\"" "$work/version.h" ||
  { echo "FAIL: outside git: $(cat "$work/version.h")"; status=1; }
grep -qx "COMMIT = None" "$work/_commit.py" || { echo "FAIL: outside git: $(cat "$work/_commit.py")"; status=1; }
[[ $status == 0 ]] && echo "version: \"$said\"; outside git the commit is unknown"
exit $status
