#!/usr/bin/env bash
# Builds the three plug-ins (build/release/plugins/) and the host tools, then
# runs the demo of the command-line host.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
echo "plug-ins: $(pwd)/build/release/plugins"
build/release/plughost demo
