#!/bin/bash
# Renders the home page of a freshly staged service in headless Chromium and
# checks that the page shows the service's ports. Run by hand (Chromium is
# too heavy and too slow to start for the unit-test suite):
#
#   apt-get install -y --no-install-recommends chromium
#   ./scripts/build.sh && tests/app/screenshot.sh [out.png]
#
# Traffic goes to 127.0.0.1 only; the service runs without discovery.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/gui-home.png}"
browser="$(command -v chromium || command -v chromium-browser || true)"
if [ -z "$browser" ]; then
  echo "chromium is not installed" >&2
  exit 2
fi

dir="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
http="$(free_port)"
https="$(free_port)"

"$root/scripts/stage.sh" "$dir"
(cd "$dir" && VELTRANE_ADMIN_PASSWORD=Screenshot-1 exec ./veltrane -httpport "$http" -httpsport "$https" \
  -varnex=false -redfish=false -obln=false >"$dir/service.log" 2>&1) &
pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$http/" && break
  sleep 0.1
done

flags=(--headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1024,768)
"$browser" "${flags[@]}" --screenshot="$out" "http://127.0.0.1:$http/" >/dev/null 2>&1
dom="$("$browser" "${flags[@]}" --dump-dom "http://127.0.0.1:$http/" 2>/dev/null)"

fail=0
[ -s "$out" ] && [ "$(stat -c %s "$out")" -gt 10000 ] || { echo "FAIL: no screenshot at $out" >&2; fail=1; }
grep -q "<title>Veltrane API</title>" <<<"$dom" || { echo "FAIL: page title missing" >&2; fail=1; }
grep -q ">$https<" <<<"$dom" || { echo "FAIL: HTTPS port $https not shown" >&2; fail=1; }
grep -q "http://127.0.0.1:$http/Query/" <<<"$dom" || { echo "FAIL: link to /Query/ not built" >&2; fail=1; }
[ "$fail" = 0 ] && echo "ok: $out"
exit "$fail"
