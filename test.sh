#!/bin/bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any
# failure. The tests run inside a network namespace of their own (loopback
# only) whenever the machine allows it.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$root/build"
jobs="${VELTRANE_TEST_JOBS:-$(nproc)}"
run_ctest=(ctest --output-on-failure -j "$jobs" --timeout 600)
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' _ "${run_ctest[@]}"
fi
exec "${run_ctest[@]}"
