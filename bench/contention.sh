#!/usr/bin/env bash
# Speed on a busy machine: one recognition at real size (Parakeet and Whisper base,
# random weights, 10 s of audio) with the default thread count,
#   quiet   - alone,
#   loaded  - beside one busy process per CPU this run may use,
#   pair    - two copies of ravlin-cli started at once,
# and the ratios loaded/quiet and pair/quiet. Wall times are medians of RUNS runs.
# Usage: bench/contention.sh [BUILD]   (RUNS=3, THREADS= for a fixed thread count)
set -euo pipefail
BUILD="${1:-build}"
RUNS="${RUNS:-3}"
CLI="${RAVLIN_CLI:-$BUILD/bin/ravlin-cli}"
WORK="$(mktemp -d)"
busy=()
stop_busy() {
  if [ "${#busy[@]}" -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; wait "${busy[@]}" 2>/dev/null || true; fi
  busy=()
}
trap 'stop_busy; rm -rf "$WORK"' EXIT

"$BUILD/bin/make_fixture" parakeet real "$WORK/parakeet.gguf" >/dev/null
"$BUILD/bin/make_fixture" whisper-legacy-scripted base "$WORK/whisper.bin" >/dev/null
"$BUILD/bin/make_fixture" wav 10 "$WORK/a10.wav" >/dev/null

thread_args=()
[ -n "${THREADS:-}" ] && thread_args=(--threads "$THREADS")
cpus=$(nproc)

# run_once MODEL -> wall seconds of one run
run_once() {
  local t0 t1
  t0=$(date +%s.%N)
  "$CLI" -m "$1" "${thread_args[@]}" "$WORK/a10.wav" >/dev/null 2>&1 || { echo "contention: ravlin-cli failed on $1" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
# run_pair MODEL -> the slower of two copies started at once
run_pair() {
  local t0 a b
  t0=$(date +%s.%N)
  ( "$CLI" -m "$1" "${thread_args[@]}" "$WORK/a10.wav" >/dev/null 2>&1; date +%s.%N >"$WORK/end.a" ) &
  a=$!
  ( "$CLI" -m "$1" "${thread_args[@]}" "$WORK/a10.wav" >/dev/null 2>&1; date +%s.%N >"$WORK/end.b" ) &
  b=$!
  wait "$a" "$b"
  python3 -c "import sys; print(max(float(open(f).read()) for f in sys.argv[2:]) - float(sys.argv[1]))" \
    "$t0" "$WORK/end.a" "$WORK/end.b"
}
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# measure KIND MODEL -> median of RUNS
measure() {
  local kind="$1" model="$2" i
  for ((i = 0; i < RUNS; i++)); do
    if [ "$kind" = pair ]; then run_pair "$model"; else run_once "$model"; fi
  done | median
}

printf '%-10s %10s %10s %10s %12s %10s\n' model quiet_s loaded_s pair_s loaded/quiet pair/quiet
for name in parakeet whisper; do
  model="$WORK/$name.gguf"
  [ "$name" = whisper ] && model="$WORK/whisper.bin"
  run_once "$model" >/dev/null  # warm the page cache
  quiet=$(measure single "$model")
  pair=$(measure pair "$model")
  for ((c = 0; c < cpus; c++)); do
    bash -c 'while :; do :; done' &
    busy+=($!)
  done
  sleep 1
  loaded=$(measure single "$model")
  stop_busy
  printf '%-10s %10.2f %10.2f %10.2f %12.2f %10.2f\n' "$name" "$quiet" "$loaded" "$pair" \
    "$(awk -v a="$loaded" -v b="$quiet" 'BEGIN { print a / b }')" \
    "$(awk -v a="$pair" -v b="$quiet" 'BEGIN { print a / b }')"
done
echo "cpus $cpus, threads ${THREADS:-default}, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
