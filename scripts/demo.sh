#!/usr/bin/env bash
# From a fresh machine: packages, the plain build, then the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=$(bash scripts/build.sh)
case "$dir" in /*) ;; *) dir=$PWD/$dir ;; esac
VUMDAK_MODULE_DIR=$dir/modules bash tools/demo.sh
