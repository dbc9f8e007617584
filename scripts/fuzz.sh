#!/usr/bin/env bash
# Coverage-guided fuzzing of the places where outside bytes come in, with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. Builds the fuzz
# tree (preset "fuzz", build/fuzz), runs one target or all of them for
# SECONDS, all at the same time, and prints per target the executions,
# executions per second and coverage reached. Each target starts from its
# seeds and regression inputs (fuzz/corpus/T, fuzz/regressions/T) and the
# inputs of earlier runs (build/fuzz/corpus/T). A finding fails the run and
# is kept in build/fuzz/findings/T/; copy it into fuzz/regressions/T once it
# is fixed, so that the ordinary tests replay it.
#
# Usage: scripts/fuzz.sh [TARGET|all] [SECONDS]    (defaults: all, 60)
# The targets share the machine's cores (nproc processes in all) by what
# their executions cost; the driver's target fuzzes one range at a time
# (ZELLMARK_FUZZ_RANGE), its processes taking the ranges in turn.
set -euo pipefail
cd "$(dirname "$0")/.."

wanted=${1:-all}
seconds=${2:-60}
case "$seconds" in
  '' | *[!0-9]* | 0)
    echo "fuzz: SECONDS must be a whole number of at least 1" >&2
    exit 2
    ;;
esac

targets=()
for dir in fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done
if [ "$wanted" != all ]; then
  found=no
  for t in "${targets[@]}"; do
    [ "$t" = "$wanted" ] && found=yes
  done
  if [ $found = no ]; then
    echo "fuzz: no target $wanted; the targets: ${targets[*]}" >&2
    exit 2
  fi
  targets=("$wanted")
fi

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzz_targets -j"$(nproc)" >/dev/null

# What an input may be at most, per target; small inputs keep the runs fast.
max_len() {
  case "$1" in
    driver_requests) echo 61 ;;   # the range and five requests
    console_input) echo 128 ;;   # a burst of typing
    regedit4) echo 1024 ;;
    frames) echo 512 ;;
    zelsetup_cmdline) echo 320 ;; # a parameter past its 255 characters
    *) echo 512 ;;
  esac
}

# The machine's cores are shared among the targets by what an execution of
# each costs (measured: a REGEDIT4 round trip costs about thirteen console
# decodings, a connection to the machine four), so that each makes about as
# many executions in the same time. Every target gets at least one process;
# one target alone gets every core.
weight() {
  case "$1" in
    regedit4) echo 13 ;;
    frames) echo 4 ;;
    *) echo 1 ;;
  esac
}
cores=$(nproc)
total_weight=0
for t in "${targets[@]}"; do
  total_weight=$((total_weight + $(weight "$t")))
done
processes() {
  local share=$(((2 * cores * $(weight "$1") + total_weight) / (2 * total_weight)))
  echo $((share < 1 ? 1 : share))
}

# The driver's target fuzzes one range per process (ZELLMARK_FUZZ_RANGE):
# with fewer processes than ranges, each process takes its ranges one
# after another, a share of the time each; with more, ranges get several.
range_count=6
ranges_of_worker() { # WORKER PROCESSES
  local r
  if [ "$2" -ge $range_count ]; then
    echo $(($1 % range_count))
    return
  fi
  for ((r = $1; r < range_count; r += $2)); do
    echo "$r"
  done
}

# One fuzzing run: TARGET LOG SECONDS [RANGE]. Its exit status lands in LOG.rc.
fuzz_run() {
  local t=$1 log=$2 time=$3 env=()
  [ $# -gt 3 ] && env=(ZELLMARK_FUZZ_RANGE="$4")
  local seeds=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && seeds+=("fuzz/regressions/$t")
  local rc=0
  env "${env[@]}" "build/fuzz/bin/fuzz_$t" \
    -max_total_time="$time" -max_len="$(max_len "$t")" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -reload=1 \
    -artifact_prefix="build/fuzz/findings/$t/" \
    "build/fuzz/corpus/$t" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  echo $rc >"$log.rc"
}

mkdir -p build/fuzz/logs
rm -f build/fuzz/logs/*.log build/fuzz/logs/*.rc
pids=()
declare -A workers
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t"
  workers[$t]=$(processes "$t")
  for ((w = 0; w < workers[$t]; ++w)); do
    if [ "$t" = driver_requests ]; then
      mapfile -t ranges < <(ranges_of_worker $w "${workers[$t]}")
      slice=$((seconds / ${#ranges[@]}))
      [ $slice -lt 1 ] && slice=1
      (for r in "${ranges[@]}"; do
        fuzz_run "$t" "build/fuzz/logs/$t.range$r.worker$w.log" $slice "$r"
      done) &
    else
      fuzz_run "$t" "build/fuzz/logs/$t.worker$w.log" "$seconds" &
    fi
    pids+=($!)
  done
done
wait "${pids[@]}"

failed=0
for log in build/fuzz/logs/*.log; do
  if [ "$(cat "$log.rc" 2>/dev/null || echo missing)" != 0 ]; then
    failed=1
    echo "fuzz: FINDING in $log:" >&2
    grep -aE "ERROR|finding|SUMMARY|Test unit written" "$log" | head -20 >&2 || true
  fi
done

# Per target: its processes, the executions of all of them and executions
# per second of the run, and the coverage (edges, features) of the process
# that reached most.
stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }
printf '%-18s %9s %12s %10s %7s %7s\n' target processes executions exec/s cov ft
for t in "${targets[@]}"; do
  runs=0 cov=0 ft=0
  for log in build/fuzz/logs/"$t".*.log; do
    runs=$((runs + $(stat "$log" number_of_executed_units || echo 0)))
    read -r c f < <(grep -aEo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | awk '{print $2, $4}')
    [ "${c:-0}" -gt "$cov" ] && cov=$c
    [ "${f:-0}" -gt "$ft" ] && ft=$f
  done
  printf '%-18s %9s %12s %10s %7s %7s\n' "$t" "${workers[$t]}" "$runs" $((runs / seconds)) "$cov" "$ft"
done

# The driver's target: how often each status of the protocol came back, over all ranges.
driver_logs=(build/fuzz/logs/driver_requests.*.log)
if [ -e "${driver_logs[0]}" ]; then
  echo "driver_requests: statuses reached"
  cat "${driver_logs[@]}" | sed -n '/^driver fuzz: statuses reached/,/^[^ ]/p' | grep -a '^  0x' |
    awk '{ n[$1] += $2; if (!($1 in order)) { order[$1] = ++k; key[k] = $1; note[$1] = "" }
           if (NF > 2) { note[$1] = substr($0, index($0, "(")) } }
         END { for (i = 1; i <= k; ++i) printf "  %s %14d  %s\n", key[i], n[key[i]], note[key[i]] }'
fi
exit $failed
