#!/bin/bash
# Lays out a runnable install in the given directory: the executable, the
# GUI files and the shipped support files (existing files are kept, so the
# persistent settings of earlier runs survive).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$1"
mkdir -p "$dest/supportfiles"
cp -f "$root/build/veltrane" "$dest/veltrane"
rm -rf "$dest/app"
if [ -d "$root/app" ]; then cp -r "$root/app" "$dest/app"; fi
cp -rn "$root/supportfiles/." "$dest/supportfiles/" 2>/dev/null || true
