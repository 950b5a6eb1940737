#!/usr/bin/env bash
# The main job on a default input: ravlin-cli on a generated 16 kHz WAV.
set -euo pipefail
BUILD="${1:-build}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
sox -n -r 16000 -c 1 -b 16 "$WORK/tone.wav" synth 2.0 sine 440 vol 0.5
"$BUILD/bin/ravlin-cli" "$WORK/tone.wav"
