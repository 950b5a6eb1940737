#!/usr/bin/env bash
# The main job on a default input.
set -euo pipefail
BUILD="${1:-build}"
"$BUILD/bin/ravlin-cli" --version
