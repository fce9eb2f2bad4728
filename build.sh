#!/usr/bin/env bash
# Builds the three plug-ins (build/release/plugins/) and the host tools, then
# runs the demo of the command-line host.  Where MinGW-w64 is installed it
# also builds the Windows tool and DLLs (build/windows-release/plughost.exe
# and build/windows-release/plugins/*.dll), to check a DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
echo "plug-ins: $(pwd)/build/release/plugins"
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --preset windows-release
  cmake --build --preset windows-release
  echo "Windows: $(pwd)/build/windows-release/plughost.exe, DLLs in $(pwd)/build/windows-release/plugins"
fi
build/release/plughost demo
