#!/bin/bash
# Download throughput of one large log member of the Files resource against
# nginx serving the same file, and the service's peak RSS while it streams.
#
# The service runs as a compute node in a mount namespace of its own, with a
# directory of the bench mounted over /var/log holding a syslog of the given
# size (random bytes). Each round downloads the member once alone and then
# `parallel` times at once, from nginx and from the service in turn, over
# HTTP with Basic authorisation on both. Needs root (the mount namespace).
#
# Fails when the service reaches less than 0.8 of nginx's throughput, or when
# its peak RSS grows by more than a quarter of the file size (the member must
# be streamed, not held).
#
#   bench/log_member_vs_nginx.sh [megabytes=200] [rounds=3] [parallel=4]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mb="${1:-200}"
rounds="${2:-3}"
parallel="${3:-4}"

exe="$root/build/veltrane"
[ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for the mount namespace" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
np=$(free_port); vp=$(free_port); vps=$(free_port)
password="Bench-secret-1"
auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64)"

mkdir -p "$work/log" "$work/svc" "$work/nginx/logs" "$work/www/log"
head -c "$((mb * 1024 * 1024))" /dev/urandom >"$work/log/syslog"
ln "$work/log/syslog" "$work/www/log/syslog"
cp "$exe" "$work/svc/veltrane"
cp -r "$root/supportfiles" "$work/svc/supportfiles"

VELTRANE_ADMIN_PASSWORD="$password" unshare -m sh -c \
  "mount --bind '$work/log' /var/log && exec \"\$0\" \"\$@\"" "$work/svc/veltrane" \
  -device compute -httpport "$vp" -httpsport "$vps" -varnex=false -redfish=false -obln=false >"$work/svc.out" 2>&1 &
vpid=$!
pids+=($vpid)
until curl -sf -o /dev/null "http://127.0.0.1:$vp/Query/"; do
  kill -0 "$vpid" 2>/dev/null || { cat "$work/svc.out" >&2; exit 1; }
  sleep 0.05
done
id="$(curl -sf -H "$auth" "http://127.0.0.1:$vp/Compute/Devices/" | python3 -c 'import json,sys; print(json.load(sys.stdin)["Members"][0]["ID"])')"
svc_url="http://127.0.0.1:$vp/Compute/Devices/$id/Files/syslog/"
rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$vpid/status")

printf 'admin:{SHA}%s\n' "$(printf '%s' "$password" | openssl dgst -sha1 -binary | base64)" >"$work/nginx/htpasswd"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$np;
    root $work/www;
    location /log/ { default_type application/octet-stream; auth_basic "bench"; auth_basic_user_file $work/nginx/htpasswd; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
nginx_url="http://127.0.0.1:$np/log/syslog"
until curl -sf -o /dev/null -H "$auth" -r 0-0 "$nginx_url"; do sleep 0.05; done

want="$(sha256sum <"$work/log/syslog" | cut -d' ' -f1)"
for u in "$svc_url" "$nginx_url"; do
  got="$(curl -s -H "$auth" "$u" | sha256sum | cut -d' ' -f1)"
  [ "$got" = "$want" ] || { echo "bytes differ from the file at $u" >&2; curl -s -D - -H "$auth" "$u" >&2; curl -s -H "$auth" "${u%syslog/}" | head -c 1500 >&2; exit 1; }
done

# MB/s of `n` downloads of the URL at once.
rate() {
  local url="$1" n="$2" start end
  start=$(date +%s%N)
  for _ in $(seq "$n"); do curl -sf -o /dev/null -H "$auth" "$url" & done
  wait
  end=$(date +%s%N)
  awk -v b="$((mb * n))" -v ns="$((end - start))" 'BEGIN {printf "%.0f", b / (ns / 1e9)}'
}

echo "cores: $(nproc)  file: ${mb} MiB  load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %14s %16s %6s\n' downloads "nginx MiB/s" "service MiB/s" ratio
status=0
for _ in $(seq "$rounds"); do
  for n in 1 "$parallel"; do
    nr="$(rate "$nginx_url" "$n")"
    vr="$(rate "$svc_url" "$n")"
    ratio="$(awk -v a="$vr" -v b="$nr" 'BEGIN {printf "%.2f", a / b}')"
    printf '%-10s %14s %16s %6s\n' "$n" "$nr" "$vr" "$ratio"
    awk -v r="$ratio" 'BEGIN {exit !(r < 0.8)}' && status=1
  done
done
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$vpid/status")
echo "service RSS before: $((rss_before / 1024)) MiB  peak RSS: $((hwm / 1024)) MiB"
if [ $(( (hwm - rss_before) / 1024 )) -gt $(( mb / 4 )) ]; then
  echo "peak RSS grew by more than a quarter of the file" >&2
  status=1
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
