#!/bin/bash
# Installs what is missing, builds, and starts the service as a compute node
# on ports 8080 (HTTP) and 8443 (HTTPS) with discovery off. The service runs
# from ./build/run, which holds its persistent files.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/stage.sh" "$root/build/run"
exec "$root/build/run/veltrane" -device compute -httpport 8080 -httpsport 8443 \
  -varnex=false -redfish=false -obln=false "$@"
