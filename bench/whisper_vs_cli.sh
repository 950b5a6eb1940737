#!/usr/bin/env bash
# Side by side: ravlin-cli and the shipped `whisper` program on the same legacy
# model file (base-model sizes, matrices of the weight type TYPE: f16 by
# default, or q8_0, q5_0, q4_0 ... stored as whisper.cpp's quantized files store
# them), the same 60 s WAV and the same thread count,
# greedy decoding without timestamps. Each program reports its own timings; this
# checks that both decode the same tokens, then prints encode time per window,
# decode time per token, the ratios, and the encoder's matrix rate beside ggml's
# F16 matrix-multiply rate at the encoder's shapes, measured in the same run.
# Exits 1 when the timings cannot be read or the programs decode different tokens.
set -euo pipefail
BUILD="${1:-build}"
THREADS="${THREADS:-8}"
TYPE="${TYPE:-f16}"
RAVLIN_CLI="${RAVLIN_CLI:-$BUILD/bin/ravlin-cli}"  # another ravlin-cli build to compare
GRAPH_BENCH="$BUILD/bench/whisper_graph_bench"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# A base-size model whose decoder writes 200 text tokens per window, then ends
# (tokens outside either program's suppress list).
"$BUILD/bin/make_fixture" whisper-legacy-scripted base "$WORK/base.bin" "$TYPE"
"$BUILD/bin/make_fixture" wav 60 "$WORK/a60.wav"

# whisper: "encode time = X ms / N runs ( Y ms per run)", "decode time = T ms / N runs (...)",
# "sample time = S ms / ..."; its full JSON lists the decoded token ids and texts.
"$BUILD/bin/whisper" -m "$WORK/base.bin" -f "$WORK/a60.wav" -t "$THREADS" -bs 1 -bo 1 -nf -nt -l en \
  -ojf -of "$WORK/whisper" >"$WORK/whisper.out" 2>"$WORK/whisper.err" || true
w_enc=$(sed -n 's/.*encode time = .*( *\([0-9.]*\) ms per run).*/\1/p' "$WORK/whisper.err" | head -n 1)
w_dec_total=$(sed -n 's/.*decode time = *\([0-9.]*\) ms \/ *[0-9]* runs.*/\1/p' "$WORK/whisper.err" | head -n 1)
w_dec_runs=$(sed -n 's/.*decode time = *[0-9.]* ms \/ *\([0-9]*\) runs.*/\1/p' "$WORK/whisper.err" | head -n 1)
w_sample_total=$(sed -n 's/.*sample time = *\([0-9.]*\) ms \/.*/\1/p' "$WORK/whisper.err" | head -n 1)

# ravlin-cli: its performance log gives encoder compute per window and the cost of a decoding step.
RAVLIN_PERF_DEBUG=1 "$RAVLIN_CLI" -m "$WORK/base.bin" --threads "$THREADS" --timestamps none -l en \
  "$WORK/a60.wav" >"$WORK/ravlin.out" 2>"$WORK/ravlin.err" || true
r_encs=$(sed -n 's/.*\[whisper-perf\] chunks=[0-9]*  encs=\([0-9]*\).*/\1/p' "$WORK/ravlin.err" | tail -n 1)
r_enc_total=$(sed -n 's/.*\[whisper-perf\] enc    total= *\([0-9.]*\) ms.*/\1/p' "$WORK/ravlin.err" | tail -n 1)
# Per token: every step stage's total (graph builds and allocations included) over the step count.
r_steps=$(sed -n 's/.*\[whisper-perf\] chunks=.*  steps=\([0-9]*\).*/\1/p' "$WORK/ravlin.err" | tail -n 1)
r_step_total=$(sed -n 's/.*\[whisper-perf\] step   total= *\([0-9.]*\) ms.*/\1/p' "$WORK/ravlin.err" | tail -n 1)

if [ -z "$w_enc" ] || [ -z "$w_dec_total" ] || [ -z "$w_dec_runs" ] || [ -z "$w_sample_total" ] ||
  [ -z "$r_encs" ] || [ -z "$r_enc_total" ] || [ -z "$r_steps" ] || [ -z "$r_step_total" ] ||
  [ ! -s "$WORK/whisper.json" ]; then
  echo "whisper_vs_cli: could not read the timings" >&2
  tail -n 20 "$WORK/whisper.err" "$WORK/ravlin.err" >&2
  exit 1
fi

# The same tokens: whisper's text tokens, in order, against the text ravlin-cli
# decodes (whisper may stop after one window of this model; ravlin-cli's text
# then runs on). Prints "agreeing total first_difference".
sed -n 's/^text: //p' "$WORK/ravlin.out" | head -n 1 >"$WORK/ravlin.txt"
read -r agree n_text first_diff < <(python3 - "$WORK/whisper.json" "$WORK/ravlin.txt" <<'PY'
import json, re, sys
doc = json.load(open(sys.argv[1], encoding="utf-8", errors="replace"))
text = open(sys.argv[2], encoding="utf-8", errors="replace").read().rstrip("\n")
special = re.compile(r"^\[_[A-Z]+_?[0-9]*\]$|^<\|.*\|>$")
tokens = [t["text"] for seg in doc.get("transcription", []) for t in seg.get("tokens", [])
          if not special.match(t.get("text", ""))]
at, agree, first = 0, 0, -1
for i, piece in enumerate(tokens):
    if i == 0:
        piece = piece.lstrip()  # ravlin-cli's text is trimmed
    if first < 0 and text.startswith(piece, at):
        at += len(piece)
        agree += 1
    elif first < 0:
        first = i
print(agree, len(tokens), first)
PY
)

# ggml's own F16 matrix product at the encoder's shapes, in this run.
[ -x "$GRAPH_BENCH" ] || cmake --build "$BUILD" --target whisper_graph_bench >/dev/null
mm_rate=$("$GRAPH_BENCH" --benchmark_filter="^matmul_f16/base/$THREADS/" --benchmark_format=json 2>/dev/null |
  python3 -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"]; print(b[0]["FLOP/s"] if b else 0)' 2>/dev/null || true)
mm_rate=${mm_rate:-0}

awk -v we="$w_enc" -v wdt="$w_dec_total" -v wdn="$w_dec_runs" -v wst="$w_sample_total" \
  -v re_total="$r_enc_total" -v re_n="$r_encs" -v rs="$r_step_total" -v rn="$r_steps" -v t="$THREADS" \
  -v agree="$agree" -v ntext="$n_text" -v first="$first_diff" -v mm="$mm_rate" -v type="$TYPE" 'BEGIN {
  # Matrix work of one base-size window (width 512, 6 blocks, 80 mel bins, 3000
  # frames): both convolutions, per block the four projections, the feed-forward
  # and the two attention products over 1500 positions.
  E = 512; L = 6; M = 80; F = 3000; T = F / 2;
  flop = 2 * 3 * M * E * F + 2 * 3 * E * E * T + L * (2 * T * (4 * E * E + 2 * E * 4 * E) + 4 * T * T * E);
  wd = wdn > 0 ? (wdt + wst) / wdn : 0; rd = rn > 0 ? rs / rn : 0; re = re_total / re_n;
  printf "base-size model, %s weights, 60 s audio, %d threads, greedy, no timestamps\n", type, t;
  printf "agreeing tokens: %d of whisper'"'"'s %d text tokens", agree, ntext;
  if (ntext == 0) printf "  (whisper decoded no text: nothing is compared)";
  else if (first >= 0) printf "  (THE PROGRAMS DECODED DIFFERENT TOKENS from token %d: the ratios compare unlike work)", first;
  printf "\n%-12s %14s %16s %20s\n", "", "encode/window", "decode/token", "encoder GFLOP/s";
  printf "%-12s %11.1f ms %13.2f ms %20.1f\n", "whisper", we, wd, flop / we * 1e-6;
  printf "%-12s %11.1f ms %13.2f ms %20.1f\n", "ravlin-cli", re, rd, flop / re * 1e-6;
  printf "%-12s %14.2f %16.2f\n", "ratio", re / we, rd / wd;
  printf "window matrix work %.1f GFLOP; ggml F16 matrix product at encoder shapes, %d threads: ", flop * 1e-9, t;
  if (mm > 0) printf "%.1f GFLOP/s\n", mm * 1e-9; else printf "not measured (no such thread count in the graph benchmark)\n";
}'
[ "$first_diff" -lt 0 ] && [ "$n_text" -gt 0 ]
