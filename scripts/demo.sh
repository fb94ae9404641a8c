#!/usr/bin/env bash
# From a fresh machine: packages, build, then the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh > /dev/null
bash tools/demo.sh
