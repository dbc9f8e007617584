#!/usr/bin/env bash
# Coverage-guided fuzzing of the places where outside bytes come in, with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. Builds the fuzz
# tree (preset "fuzz", build/fuzz), runs one target or all of them for
# SECONDS each, all at the same time, and prints per target the executions,
# executions per second and coverage reached. Each target starts from its
# seeds and regression inputs (fuzz/corpus/T, fuzz/regressions/T) and the
# inputs of earlier runs (build/fuzz/corpus/T). A finding fails the run and
# is kept in build/fuzz/findings/T/; copy it into fuzz/regressions/T once it
# is fixed, so that the ordinary tests replay it.
#
# Usage: scripts/fuzz.sh [TARGET|all] [SECONDS]    (defaults: all, 60)
# The driver's target runs as one process per range (ZELLMARK_FUZZ_RANGE),
# the REGEDIT4 and frame targets as four processes, the others as two.
set -euo pipefail
cd "$(dirname "$0")/.."

wanted=${1:-all}
seconds=${2:-60}
case "$seconds" in
  '' | *[!0-9]*)
    echo "fuzz: SECONDS must be a whole number" >&2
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
    *) echo 512 ;;
  esac
}

# Processes per target, all fuzzing at once into the target's one corpus:
# the driver's target one per range, the slower REGEDIT4 and frame targets
# four, the others two, so that a run of a given length goes deeper.
instances() {
  case "$1" in
    driver_requests) echo "range0 range1 range2 range3 range4 range5" ;;
    regedit4 | frames) echo "worker0 worker1 worker2 worker3" ;;
    *) echo "worker0 worker1" ;;
  esac
}

mkdir -p build/fuzz/logs
rm -f build/fuzz/logs/*.log
pids=()
logs=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t"
  seeds=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && seeds+=("fuzz/regressions/$t")
  for i in $(instances "$t"); do
    log="build/fuzz/logs/$t.$i.log"
    env=()
    case "$i" in
      range*) env=(ZELLMARK_FUZZ_RANGE="${i#range}") ;;
    esac
    env "${env[@]}" "build/fuzz/bin/fuzz_$t" \
      -max_total_time="$seconds" -max_len="$(max_len "$t")" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -reload=1 \
      -artifact_prefix="build/fuzz/findings/$t/" \
      "build/fuzz/corpus/$t" "${seeds[@]}" >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
  done
done

failed=0
for n in "${!pids[@]}"; do
  if ! wait "${pids[$n]}"; then
    failed=1
    echo "fuzz: FINDING in ${logs[$n]}:" >&2
    grep -aE "ERROR|finding|SUMMARY|Test unit written" "${logs[$n]}" | head -20 >&2 || true
  fi
done

# Per target: executions and executions per second of all its processes,
# and the coverage (edges, features) of the process that reached most.
stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }
printf '%-18s %9s %12s %10s %7s %7s\n' target processes executions exec/s cov ft
for t in "${targets[@]}"; do
  runs=0 rate=0 cov=0 ft=0 count=0
  for log in build/fuzz/logs/"$t".*.log; do
    count=$((count + 1))
    runs=$((runs + $(stat "$log" number_of_executed_units || echo 0)))
    rate=$((rate + $(stat "$log" average_exec_per_sec || echo 0)))
    read -r c f < <(grep -aEo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | awk '{print $2, $4}')
    [ "${c:-0}" -gt "$cov" ] && cov=$c
    [ "${f:-0}" -gt "$ft" ] && ft=$f
  done
  printf '%-18s %9s %12s %10s %7s %7s\n' "$t" "$count" "$runs" "$rate" "$cov" "$ft"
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
