#!/usr/bin/env bash
# Runs every test of the build folder given (default: build).
set -euo pipefail
BUILD="${1:-build}"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600
