#!/usr/bin/env bash
# The main job on default inputs: ravlin-cli finds the speech in an espeak-ng recording
# with the published Silero VAD model, then transcribes it with a generated Whisper model.
set -uo pipefail
BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEPS="${RAVLIN_DEPS_DIR:-$HOME/.cache/ravlin-deps}"
CLI=("$BUILD/bin/ravlin-cli")
# Line-buffered output keeps the report and the engine's log lines in order when piped.
command -v stdbuf >/dev/null && CLI=(stdbuf -oL "${CLI[@]}")
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
"$BUILD/bin/ravlin-demo-inputs" "$WORK" >/dev/null || exit 1

# 0 and 1 are the program's answers; anything else is a crash.
worst=0
run() {
    echo "\$ ravlin-cli $*" | sed "s|$WORK/||g; s|$DEPS/||g"
    "${CLI[@]}" "$@"
    local status=$?
    echo "(exit status $status)"
    echo
    [ "$status" -gt "$worst" ] && worst=$status
    return 0
}

run --list-devices

AUDIO="$WORK/speech.wav"
if ! bash "$ROOT/tools/silero/speech_sample.sh" "$AUDIO" 2>/dev/null; then
    echo "(espeak-ng or sox missing: a tone stands in for the recording)"
    AUDIO="$WORK/demo.wav"
fi

# Voice activity with the real model that scripts/deps.sh prepares.
if [ -f "$DEPS/silero_vad_v5.gguf" ]; then
    run -m "$DEPS/silero_vad_v5.gguf" "$AUDIO"
else
    echo "(no $DEPS/silero_vad_v5.gguf: run scripts/deps.sh for the voice-activity run)"
fi

# Whisper at the tiny size: a random encoder and a decoder scripted to write one
# sentence, so the words are the script's while the run (features, encoder, cross
# attention, decoding rules, segments, timings) is real.
run -m "$WORK/whisper-tiny-demo.gguf" -l en "$AUDIO"

[ "$worst" -le 1 ]
