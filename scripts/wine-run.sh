#!/usr/bin/env bash
# Runs a Windows executable under Wine in the given prefix, creating the
# prefix on first use.  CI machines have no display and may run as root.
# Usage: scripts/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
set -euo pipefail
prefix=${1:?wine prefix directory}
shift
command -v wine >/dev/null || {
  echo "wine is missing; run scripts/install-deps.sh wine wine64" >&2
  exit 1
}

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer prompts, no windows.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$prefix"
# Tests may start in parallel: one at a time sets up the prefix and the server
# (which must not inherit the lock).
exec 9>"$prefix.lock"
flock 9
if [[ ! -f $prefix/.initialised ]]; then
  # A first wineboot on a fresh machine has been seen to fail once; a second
  # try, with a new server, settles it.
  for attempt in 1 2; do
    if wineboot -i >"$prefix.log" 2>&1 9>&-; then
      break
    fi
    wineserver -k 9>&- || true
    if [[ $attempt == 2 ]]; then
      cat "$prefix.log" >&2
      echo "wineboot failed in $prefix" >&2
      exit 1
    fi
  done
  wineserver -w
  touch "$prefix/.initialised"
fi
# One server and one set of Wine services for a whole test run, detached from
# the caller's output: started by the test itself they would hold ctest's
# pipes open after every test.  The server exits on its own after the run.
if wineserver -p15 </dev/null >/dev/null 2>&1 9>&-; then
  wineboot </dev/null >/dev/null 2>&1 9>&-
fi
exec 9>&-
exec wine "$@"
