#!/usr/bin/env bash
# Side by side: ravlin-cli and the shipped `whisper` program on the same legacy
# model file (base-model sizes), the same 60 s WAV and the same
# thread count, greedy decoding without timestamps. Each program reports its own
# timings; this prints encode time per window, decode time per token and the ratios.
set -euo pipefail
BUILD="${1:-build}"
THREADS="${THREADS:-8}"
RAVLIN_CLI="${RAVLIN_CLI:-$BUILD/bin/ravlin-cli}"  # another ravlin-cli build to compare
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# A base-size model whose decoder writes 200 text tokens per window, then ends
# (tokens outside either program's suppress list): both programs decode the same
# tokens, checked below, so per-token figures compare like with like.
"$BUILD/bin/make_fixture" whisper-legacy-scripted base "$WORK/base.bin"
"$BUILD/bin/make_fixture" wav 60 "$WORK/a60.wav"

# whisper: "encode time = X ms / N runs ( Y ms per run)", "decode time = ... ( Z ms per run)"
"$BUILD/bin/whisper" -m "$WORK/base.bin" -f "$WORK/a60.wav" -t "$THREADS" -bs 1 -bo 1 -nf -nt -l en \
  >"$WORK/whisper.out" 2>"$WORK/whisper.err" || true
w_enc=$(sed -n 's/.*encode time = .*( *\([0-9.]*\) ms per run).*/\1/p' "$WORK/whisper.err" | head -n 1)
w_dec=$(sed -n 's/.*decode time = .*( *\([0-9.]*\) ms per run).*/\1/p' "$WORK/whisper.err" | head -n 1)

# ravlin-cli: its performance log gives encoder compute per window and the cost of a decoding step.
RAVLIN_PERF_DEBUG=1 "$RAVLIN_CLI" -m "$WORK/base.bin" --threads "$THREADS" --timestamps none -l en \
  "$WORK/a60.wav" >"$WORK/ravlin.out" 2>"$WORK/ravlin.err" || true
r_encs=$(sed -n 's/.*\[whisper-perf\] chunks=[0-9]*  encs=\([0-9]*\).*/\1/p' "$WORK/ravlin.err" | tail -n 1)
r_enc_total=$(sed -n 's/.*\[whisper-perf\] enc    total= *\([0-9.]*\) ms.*/\1/p' "$WORK/ravlin.err" | tail -n 1)
# Per token: every step stage's total (graph builds and allocations included) over the step count.
r_steps=$(sed -n 's/.*\[whisper-perf\] chunks=.*  steps=\([0-9]*\).*/\1/p' "$WORK/ravlin.err" | tail -n 1)
r_step_total=$(sed -n 's/.*\[whisper-perf\] step   total= *\([0-9.]*\) ms.*/\1/p' "$WORK/ravlin.err" | tail -n 1)

if [ -z "$w_enc" ] || [ -z "$w_dec" ] || [ -z "$r_encs" ] || [ -z "$r_steps" ] || [ -z "$r_step_total" ]; then
  echo "whisper_vs_cli: could not read the timings" >&2
  tail -n 20 "$WORK/whisper.err" "$WORK/ravlin.err" >&2
  exit 1
fi

# The same tokens: the text whisper prints is the text ravlin-cli decodes (its
# first window at least; whisper may stop after one window of this model).
w_text=$(tr -d '\n' <"$WORK/whisper.out" | sed 's/^ *//')
r_text=$(sed -n 's/^text: //p' "$WORK/ravlin.out" | head -n 1)
if [ -z "$w_text" ] || [ "${r_text#"$w_text"}" = "$r_text" ]; then
  echo "whisper_vs_cli: the programs decoded different tokens" >&2
  echo "  whisper:    ${w_text:0:120}" >&2
  echo "  ravlin-cli: ${r_text:0:120}" >&2
  exit 1
fi
awk -v we="$w_enc" -v wd="$w_dec" -v re_total="$r_enc_total" -v re_n="$r_encs" -v rs="$r_step_total" -v rn="$r_steps" -v t="$THREADS" 'BEGIN {
  rd = rn > 0 ? rs / rn : 0; re = re_total / re_n;
  printf "base-size model, 60 s audio, %d threads, greedy, no timestamps\n", t;
  printf "%-12s %14s %16s\n", "", "encode/window", "decode/token";
  printf "%-12s %11.1f ms %13.2f ms\n", "whisper", we, wd;
  printf "%-12s %11.1f ms %13.2f ms\n", "ravlin-cli", re, rd;
  printf "%-12s %14.2f %16.2f\n", "ratio", re / we, rd / wd;
}'
