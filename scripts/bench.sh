#!/usr/bin/env bash
# Runs every benchmark program that was built. encoders_bench among them prints
# the one table of every family's encoder; pass it --profile by hand for the
# per-operator costs.
set -euo pipefail
BUILD="${1:-build}"
for b in "$BUILD"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for s in bench/*.sh; do
  [ -x "$s" ] || continue
  echo "== $(basename "$s")"
  "$s" "$BUILD"
done
