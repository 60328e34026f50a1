#!/bin/bash
# Configures (once) and builds into ./build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
jobs="${VELTRANE_BUILD_JOBS:-$(nproc)}"
cmake --build build -j "$jobs"
