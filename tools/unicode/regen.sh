#!/usr/bin/env bash
# Regenerates src/tokenizer/unicode_data.cpp. Installs @unicode/unicode-15.1.0 into a
# temporary folder for the run only; the build itself uses the committed table.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
npm install --prefix "$tmp" --no-save --no-audit --no-fund --silent @unicode/unicode-15.1.0
node "$here/gen_tables.mjs" "$tmp/node_modules" "$root/src/tokenizer/unicode_data.cpp"
