#!/usr/bin/env bash
# Configures and builds vum-dak into build/ (extra cmake options may follow).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > build.cmake.out 2>&1 || { cat build.cmake.out; exit 1; }
rm -f build.cmake.out
cmake --build build -j"$(nproc)"
