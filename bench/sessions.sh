#!/usr/bin/env bash
# Sessions at once: N recognitions (N = 2 and 4) of 10 s of audio, default thread
# counts, run on N threads of one process (bench/sessions_bench) beside the same
# runs in N processes started together; medians of RUNS repetitions in
# milliseconds (the slowest process for the separate ones) and their ratio.
# Models as bench/contention.sh makes them (Parakeet and Whisper base, random weights).
# Usage: bench/sessions.sh [BUILD]   (RUNS=5)
set -euo pipefail
BUILD="${1:-build}"
RUNS="${RUNS:-5}"
BENCH="$BUILD/bench/sessions_bench"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

"$BUILD/bin/make_fixture" parakeet real "$WORK/parakeet.gguf" >/dev/null
"$BUILD/bin/make_fixture" whisper-legacy-scripted base "$WORK/whisper.bin" >/dev/null

# median_ms JSON... -> the largest of the files' median real times
median_ms() {
  python3 - "$@" <<'PY'
import json, sys
worst = 0.0
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            worst = max(worst, b["real_time"])
print(f"{worst:.1f}")
PY
}
# run_bench MODEL N OUT -> one process timing N sessions at once
run_bench() {
  RAVLIN_BENCH_MODEL="$1" "$BENCH" --benchmark_filter="Sessions/$2/" --benchmark_repetitions="$RUNS" \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$3" 2>/dev/null
}

printf '%-10s %3s %14s %14s %10s\n' model N one_process_ms processes_ms ratio
for name in parakeet whisper; do
  model="$WORK/$name.gguf"
  [ "$name" = whisper ] && model="$WORK/whisper.bin"
  for n in 2 4; do
    run_bench "$model" "$n" "$WORK/in.json"
    pids=()
    for ((k = 0; k < n; k++)); do
      run_bench "$model" 1 "$WORK/sep.$k.json" &
      pids+=($!)
    done
    wait "${pids[@]}"
    inproc=$(median_ms "$WORK/in.json")
    sep=$(median_ms "$WORK"/sep.*.json)
    rm -f "$WORK"/sep.*.json
    printf '%-10s %3d %14s %14s %10.2f\n' "$name" "$n" "$inproc" "$sep" "$(awk -v a="$inproc" -v b="$sep" 'BEGIN { print a / b }')"
  done
done
echo "cpus $(nproc), runs $RUNS, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
