#!/usr/bin/env bash
# Everything from a fresh machine to a full test run: packages, build, tests
# (unit tests, then whole-service runs in their own namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" "$@"
