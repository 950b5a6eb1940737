#!/usr/bin/env bash
# Writes a 16 kHz mono WAV of espeak-ng speech framed by silence (1 s before,
# 1.5 s after), the input the voice-activity demo reports on.
#   speech_sample.sh OUT.wav [TEXT]
set -euo pipefail
OUT="${1:?usage: speech_sample.sh OUT.wav [TEXT]}"
TEXT="${2:-Hello there. This is a test of the voice activity detector, running on the published weights.}"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
espeak-ng -w "$TMP/speech.wav" "$TEXT"
sox "$TMP/speech.wav" -r 16000 -c 1 -b 16 "$OUT" vol 0.8 pad 1.0 1.5
