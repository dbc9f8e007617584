#!/usr/bin/env bash
# The main job: set-up, the host build of what the demo runs, and the
# watchdog demo on a fresh simulated machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh demo
exec bash scripts/demo.sh build/host/bin
