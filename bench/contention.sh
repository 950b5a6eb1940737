#!/usr/bin/env bash
# Speed on a busy machine, as a table of busy processes by compute threads:
#   rows     0, half and all of the CPUs kept busy by spinning processes,
#   columns  1, 2, 4 and 8 compute threads and the engine's default,
# for one Parakeet recognition at real size (random weights, 9 s of audio: wall
# seconds of ravlin-cli) and one decoder step (Qwen3-ASR's decoder shape, F16
# weights, 400 cached positions: ms per token of audio_llm_decode_bench). Each
# cell is the median of RUNS runs, with its ratio to the quiet row's value of the
# same column. Then two copies of ravlin-cli started at once on the quiet machine
# (default threads): the slower copy's time over one copy's quiet time.
# Usage: bench/contention.sh [BUILD]
#   RUNS=3, THREADS="1 2 4 8 default", BUSY="0 half all", MODELS="parakeet decoder"
set -euo pipefail
BUILD="${1:-build}"
RUNS="${RUNS:-3}"
THREADS="${THREADS:-1 2 4 8 default}"
BUSY="${BUSY:-0 half all}"
MODELS="${MODELS:-parakeet decoder}"
CLI="${RAVLIN_CLI:-$BUILD/bin/ravlin-cli}"
DECODE="${RAVLIN_DECODE_BENCH:-$BUILD/bench/audio_llm_decode_bench}"
WORK="$(mktemp -d)"
busy=()
stop_busy() {
  if [ "${#busy[@]}" -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; wait "${busy[@]}" 2>/dev/null || true; fi
  busy=()
}
trap 'stop_busy; rm -rf "$WORK"' EXIT
cpus=$(nproc)

# start_busy N: N processes that spin until stopped
start_busy() {
  local i
  for ((i = 0; i < $1; i++)); do
    bash -c 'while :; do :; done' &
    busy+=($!)
  done
  [ "$1" -gt 0 ] && sleep 1
  return 0
}
busy_count() {
  case "$1" in
    half) echo $((cpus / 2)) ;;
    all) echo "$cpus" ;;
    *) echo "$1" ;;
  esac
}
# thread_args T -> the flags of thread count T: none for the engine's default
thread_args() { if [ "$1" != default ]; then echo "--threads $1"; fi; }
now() { date +%s.%N; }

# run_parakeet T -> wall seconds of one recognition
run_parakeet() {
  local t0 t1
  t0=$(now)
  "$CLI" -m "$WORK/parakeet.gguf" $(thread_args "$1") "$WORK/a9.wav" >/dev/null 2>&1 \
    || { echo "contention: ravlin-cli failed" >&2; exit 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
# run_decoder T -> ms per token of the decoder step
run_decoder() {
  # the bench's own default is 8 threads; 0 asks for the engine's
  "$DECODE" --threads "$( [ "$1" = default ] && echo 0 || echo "$1")" --runs 1 --steps 32 --ctx 400 --only qwen3_asr --type f16 2>/dev/null \
    | awk '$1 == "qwen3_asr" { print $4; found = 1 } END { if (!found) exit 1 }' \
    || { echo "contention: audio_llm_decode_bench failed" >&2; exit 1; }
}
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# measure MODEL T -> median of RUNS runs
measure() {
  local i
  for ((i = 0; i < RUNS; i++)); do "run_$1" "$2"; done | median
}

prepare() {
  case "$1" in
    parakeet)
      { "$BUILD/bin/make_fixture" parakeet real "$WORK/parakeet.gguf" && "$BUILD/bin/make_fixture" wav 9 "$WORK/a9.wav"; } \
        >"$WORK/fixture.log" 2>&1 || { cat "$WORK/fixture.log" >&2; exit 1; }
      run_parakeet default >/dev/null  # warm the page cache
      ;;
    decoder) ;;
    *) echo "contention: unknown model $1 (parakeet, decoder)" >&2; exit 2 ;;
  esac
}

for model in $MODELS; do
  prepare "$model"
  unit="s per run"
  [ "$model" = decoder ] && unit="ms per token"
  echo "$model ($unit, median of $RUNS; in brackets: over the quiet row)"
  printf '%-6s' busy
  for t in $THREADS; do printf ' %16s' "$t"; done
  printf '\n'
  declare -A quiet=()
  for b in $BUSY; do
    n=$(busy_count "$b")
    start_busy "$n"
    printf '%-6s' "$n"
    for t in $THREADS; do
      v=$(measure "$model" "$t")
      [ "$n" -eq 0 ] && quiet[$t]=$v
      if [ -n "${quiet[$t]:-}" ] && [ "$n" -gt 0 ]; then
        printf ' %16s' "$(awk -v a="$v" -v q="${quiet[$t]}" 'BEGIN { printf "%.2f (%.2fx)", a, a / q }')"
      else
        printf ' %16.2f' "$v"
      fi
    done
    printf '\n'
    stop_busy
  done
  unset quiet
done

if [[ " $MODELS " == *" parakeet "* ]]; then
  # run_pair -> the slower of two copies started at once
  run_pair() {
    local t0 a b
    t0=$(now)
    ( "$CLI" -m "$WORK/parakeet.gguf" "$WORK/a9.wav" >/dev/null 2>&1; now >"$WORK/end.a" ) &
    a=$!
    ( "$CLI" -m "$WORK/parakeet.gguf" "$WORK/a9.wav" >/dev/null 2>&1; now >"$WORK/end.b" ) &
    b=$!
    wait "$a" "$b"
    awk -v t0="$t0" '{ if ($1 > m) m = $1 } END { print m - t0 }' "$WORK/end.a" "$WORK/end.b"
  }
  alone=$(measure parakeet default)
  pair=$(for ((i = 0; i < RUNS; i++)); do run_pair; done | median)
  printf 'parakeet, two copies at once: %.2f s against %.2f s alone (%.2fx)\n' "$pair" "$alone" \
    "$(awk -v a="$pair" -v b="$alone" 'BEGIN { print a / b }')"
fi
echo "cpus $cpus, load before the last row: $(cut -d' ' -f1-3 /proc/loadavg)"
