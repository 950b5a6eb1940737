#!/usr/bin/env bash
# The main job on a default input: ravlin-cli on a generated 16 kHz WAV and model file.
set -uo pipefail
BUILD="${1:-build}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
"$BUILD/bin/ravlin-demo-inputs" "$WORK" >/dev/null || exit 1
echo "\$ ravlin-cli --list-devices"
"$BUILD/bin/ravlin-cli" --list-devices
echo
echo "\$ ravlin-cli -m demo.gguf demo.wav"
"$BUILD/bin/ravlin-cli" -m "$WORK/demo.gguf" "$WORK/demo.wav"
status=$?
echo "(exit status $status)"
# 0 or 1 are the program's answers; anything else is a crash.
[ "$status" -le 1 ]
