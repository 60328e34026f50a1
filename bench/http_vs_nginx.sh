#!/bin/bash
# Requests/s and p99 latency of the service's HTTP layer against nginx on the
# same ~2 KB JSON document, keep-alive off on both (a new connection per
# request), the same number of worker threads, over HTTP and HTTPS.
# Prints both, their ratio, and fails when the service reaches less than
# 0.8 of nginx or either side has errors.
#
#   bench/http_vs_nginx.sh [seconds=10] [threads=2] [connections=64]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
threads="${2:-2}"
conns="${3:-64}"
server="$root/build/bench/httpserve_bench"
[ -x "$server" ] || { echo "build first: $server missing" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The document: about 2 KB of JSON.
python3 - "$work/doc.json" <<'PY'
import json, sys
members = [{"ID": "Drive_%02d" % i, "Name": "Drive %02d" % i, "Health": {"ID": 5, "Name": "OK"},
            "CapacityBytes": 4000787030016, "Protocol": "SAS"} for i in range(18)]
doc = json.dumps({"Self": "http://h:80/Storage/Devices/D1/Drives/", "Members": members}, separators=(",", ":"))
open(sys.argv[1], "w").write(doc)
PY
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
np=$(free_port); nps=$(free_port); vp=$(free_port); vps=$(free_port)

mkdir -p "$work/nginx/logs" "$work/www/Query"
cp "$work/doc.json" "$work/www/Query/index.json"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$np;
    listen 127.0.0.1:$nps ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location /Query/ { default_type application/json; index index.json; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
"$server" "$work/doc.json" "$vp" "$vps" "$work/cert.pem" "$work/key.pem" "$threads" 64 >"$work/server.out" &
pids+=($!)
for _ in $(seq 50); do
  if curl -sf -o /dev/null "http://127.0.0.1:$np/Query/" && curl -sf -o /dev/null "http://127.0.0.1:$vp/Query/"; then break; fi
  sleep 0.1
done
for u in "http://127.0.0.1:$np/Query/" "http://127.0.0.1:$vp/Query/"; do
  [ "$(curl -s "$u" | wc -c)" -ge 2000 ] || { echo "no document from $u" >&2; exit 1; }
done

# wrk on one URL: prints "rps p99 errors".
run() {
  local out
  out="$(wrk -t "$threads" -c "$conns" -d "${secs}s" --latency -H 'Connection: close' "$1")"
  local rps p99 errs non2xx
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  errs="$(awk '/Socket errors:/ {gsub(",", ""); s=0; for (i=3; i<=NF; i+=2) s+=$(i+1); print s}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  echo "$rps $p99 $(( ${errs:-0} + ${non2xx:-0} ))"
}

status=0
printf '%-6s %12s %10s %12s %10s %7s %s\n' proto "nginx req/s" "p99" "service r/s" "p99" ratio errors
for proto in http https; do
  if [ "$proto" = http ]; then n="http://127.0.0.1:$np/Query/"; v="http://127.0.0.1:$vp/Query/";
  else n="https://127.0.0.1:$nps/Query/"; v="https://127.0.0.1:$vps/Query/"; fi
  read -r nr np99 nerr < <(run "$n")
  read -r vr vp99 verr < <(run "$v")
  ratio="$(awk -v a="$vr" -v b="$nr" 'BEGIN {printf "%.2f", a / b}')"
  printf '%-6s %12s %10s %12s %10s %7s %s\n' "$proto" "$nr" "$np99" "$vr" "$vp99" "$ratio" "nginx=$nerr service=$verr"
  if awk -v r="$ratio" 'BEGIN {exit !(r < 0.8)}' || [ "$verr" != 0 ] || [ "$nerr" != 0 ]; then status=1; fi
done
exit $status
