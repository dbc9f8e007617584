#!/usr/bin/env bash
# Builds both trees: the Windows binaries (build/windows) and the host build
# with its tests (build/host). Pass "host" to build only the host tree, and
# "demo" to build of it only what the watchdog demo runs (target demo).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
what=${1:-both}
if [ "$what" != "host" ] && [ "$what" != "demo" ]; then
  cmake --preset windows >/dev/null
  cmake --build build/windows -j"$jobs"
fi
cmake --preset host >/dev/null
if [ "$what" = "demo" ]; then
  cmake --build build/host -j"$jobs" --target demo
else
  cmake --build build/host -j"$jobs"
fi
