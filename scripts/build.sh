#!/usr/bin/env bash
# Builds both trees: the Windows binaries (build/windows) and the host build
# with its tests (build/host). Pass "host" to build only the host tree.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
if [ "${1:-both}" != "host" ]; then
  cmake --preset windows >/dev/null
  cmake --build build/windows -j"$jobs"
fi
cmake --preset host >/dev/null
cmake --build build/host -j"$jobs"
