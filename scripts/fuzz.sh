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
# The driver's target runs as one process per range (ZELLMARK_FUZZ_RANGE).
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
    regedit4) echo 4096 ;;
    frames) echo 1024 ;;
    *) echo 512 ;;
  esac
}

# Processes per target: the driver's target once per range.
instances() {
  case "$1" in
    driver_requests) echo "0 1 2 3 4 5" ;;
    *) echo "-" ;;
  esac
}

mkdir -p build/fuzz/logs
pids=()
logs=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t"
  seeds=("fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && seeds+=("fuzz/regressions/$t")
  for i in $(instances "$t"); do
    log="build/fuzz/logs/$t.log"
    env=()
    if [ "$i" != - ]; then
      log="build/fuzz/logs/$t-range$i.log"
      env=(ZELLMARK_FUZZ_RANGE="$i")
    fi
    env "${env[@]}" "build/fuzz/bin/fuzz_$t" \
      -max_total_time="$seconds" -max_len="$(max_len "$t")" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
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

stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }
printf '%-28s %12s %10s %8s %8s\n' target executions exec/s cov ft
for log in "${logs[@]}"; do
  name=$(basename "$log" .log)
  coverage=$(grep -aEo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  cov=$(echo "$coverage" | awk '{print $2}')
  ft=$(echo "$coverage" | awk '{print $4}')
  printf '%-28s %12s %10s %8s %8s\n' "$name" "$(stat "$log" number_of_executed_units)" \
    "$(stat "$log" average_exec_per_sec)" "${cov:--}" "${ft:--}"
done
# The driver's target: how often each status of the protocol came back, over all ranges.
driver_logs=()
for log in "${logs[@]}"; do
  grep -q '^driver fuzz: statuses reached' "$log" && driver_logs+=("$log")
done
if [ ${#driver_logs[@]} -gt 0 ]; then
  echo "driver_requests: statuses reached"
  cat "${driver_logs[@]}" | sed -n '/^driver fuzz: statuses reached/,/^[^ ]/p' | grep '^  0x' |
    awk '{ n[$1] += $2; if (!($1 in order)) { order[$1] = ++k; key[k] = $1; note[$1] = "" }
           if (NF > 2) { note[$1] = substr($0, index($0, "(")) } }
         END { for (i = 1; i <= k; ++i) printf "  %s %14d  %s\n", key[i], n[key[i]], note[key[i]] }'
fi
exit $failed
