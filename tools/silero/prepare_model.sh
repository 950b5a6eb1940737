#!/usr/bin/env bash
# Converts the cached published Silero VAD model to the engine's GGUF and legacy
# files in the dependency cache, once (again when the converter changes).
# Prints the GGUF path.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DEPS_DIR="${RAVLIN_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ravlin-deps}"
ONNX="$DEPS_DIR/silero_vad_v5.onnx"
GGUF="$DEPS_DIR/silero_vad_v5.gguf"
LEGACY="$DEPS_DIR/silero_vad_v5.bin"
[ -f "$ONNX" ] || { echo "prepare_model: $ONNX missing; run scripts/deps.sh" >&2; exit 1; }
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
if [ ! -f "$GGUF" ] || [ ! -f "$LEGACY" ] || [ "$ONNX" -nt "$GGUF" ] || [ "$HERE/convert_silero.py" -nt "$GGUF" ]; then
  # Unique temporary names: several test processes may convert at once.
  "$PY" "$HERE/convert_silero.py" "$ONNX" --gguf "$GGUF.$$.tmp" --legacy "$LEGACY.$$.tmp"
  mv "$LEGACY.$$.tmp" "$LEGACY"
  mv "$GGUF.$$.tmp" "$GGUF"
fi
printf '%s\n' "$GGUF"
