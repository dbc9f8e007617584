#!/usr/bin/env bash
# The watchdog demo on a fresh simulated machine, with no keyboard needed:
# the driver installed for the watchdog's ports, wdogdemo on a
# pseudo-terminal keeping a 5-second watchdog alive, a key press, the unload
# question answered No, and the watchdog resetting the machine. Ends with
# the watchdog's port writes from the board's trace and the System event log.
#
#   bash scripts/demo.sh [BIN_FOLDER]    (default: build/host/bin)
set -euo pipefail
cd "$(dirname "$0")/.."

bin=$(cd "${1:-build/host/bin}" && pwd)
for program in ntsim ntsimd zelsetup wdogdemo ptyrun Zellmark.sys; do
    if [[ ! -e $bin/$program ]]; then
        echo "demo: $bin/$program is missing; build the host build first" >&2
        exit 1
    fi
done
export PATH="$bin:$PATH"
export NTSIM_MACHINE="$PWD/.ntsim-demo"
unset NTSIM_MSGBOX_ANSWERS NTSIM_MSGBOX_LOG

finish() {
    ntsim shutdown >/dev/null 2>&1 || true
}
trap finish EXIT

step() {
    printf '\n\033[1m==> %s\033[0m\n' "$*"
}

# A fresh machine: stop one left from an earlier run, then start from nothing.
if [[ -d $NTSIM_MACHINE ]]; then
    ntsim shutdown >/dev/null 2>&1 || true
    rm -rf "$NTSIM_MACHINE"
fi
mkdir -p "$NTSIM_MACHINE"

step "zelsetup isa 0 120 2   (the watchdog's ports 0x120-0x121)"
zelsetup isa 0 120 2

step "Copy the driver and start it"
drivers=$(ntsim path '%SystemRoot%\system32\drivers')
mkdir -p "$drivers"
cp "$bin/Zellmark.sys" "$drivers/"
echo "cp Zellmark.sys $drivers/"
ntsim net start zellmark

step "wdogdemo on a terminal: delay 5 from the menu, re-armed every 3 seconds"
echo "(typing: 6 Enter; after 10 seconds a key; N to the question)"
ptyrun --timeout 30 \
    --expect "(1-6) : " --sleep 500 --send '6\r' \
    --expect "Hit any key to quit" --sleep 10000 --send 'x' \
    --expect "Do you want to disable the watchdog?" --expect " ? " --sleep 800 --send 'n' \
    -- wdogdemo
printf '\n'

step "ntsim hw: the watchdog is still armed"
ntsim hw | grep -E '^  watchdog'

step "Waiting for the watchdog to run out"
for _ in $(seq 1 100); do
    if ntsim hw | grep -q 'ran out at'; then
        break
    fi
    sleep 0.2
done
ntsim hw | grep -E '^  watchdog'

step "The watchdog's port writes in the board's trace"
ntsim hw trace | grep -E '0x0000012[01]' || true

step "The System event log"
ntsim eventvwr

step "Shut the machine down"
ntsim shutdown
trap - EXIT
