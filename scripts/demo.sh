#!/usr/bin/env bash
# From a fresh machine: packages, the service's part of the plain build (the
# test programs are left to scripts/test.sh), then the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=$(bash scripts/build.sh --service)
case "$dir" in /*) ;; *) dir=$PWD/$dir ;; esac
VUMDAK_MODULE_DIR=$dir/modules bash tools/demo.sh
