#!/usr/bin/env bash
# Every test of the project: set-up, both builds, then the whole suite (host
# tests, PE table checks of the Windows binaries and the Wine runs, and the
# replay of every fuzz corpus and regression input), then a short run of each
# fuzz target (10 seconds, all at once).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build/host --output-on-failure -j"$(nproc)" --timeout 600
bash scripts/fuzz.sh all 10
