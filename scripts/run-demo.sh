#!/usr/bin/env bash
# The main job: set-up, the host build, and the watchdog demo on a fresh
# simulated machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh host
exec bash scripts/demo.sh build/host/bin
