#!/usr/bin/env bash
# Everything from a fresh machine to a full test run: packages, the plain
# build (build/, or VUMDAK_BUILD_DIR), tests (unit tests, then whole-service
# runs in their own namespaces). Arguments go to ctest. A sanitizer build is
# tested by hand: ctest --test-dir build-asan (or build-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=$(bash scripts/build.sh)
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@"
