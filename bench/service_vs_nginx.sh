#!/bin/bash
# Requests/s and p99 latency against nginx serving the same bytes, keep-alive
# off on both (a new connection per request), over HTTP and HTTPS, nginx and
# the service run in turn pair by pair so that a shared machine's drift moves
# both alike. Prints both, their ratios, the core count and the load average.
#
# Whole service (default): the service installed in a directory of its own,
# once per device type (DEVICES, default "compute tirn": the compute node
# that ./run.sh starts and the access server), GET /Query/ and an
# authenticated GET /Query/InformationStructure/ (Basic, the same password
# scheme on both); also its start-up time to the first answer and its idle
# RSS. Every line names its device type.
# SERVICE_CPUS and CLIENT_CPUS (taskset lists, e.g. 0,1 and 2-7) pin the
# service and nginx, and wrk and curl, to cores of their own.
# HTTP layer (--layer): build/bench/httpserve_bench serving a 2 KB document
# on /Query/ through the server, router, common headers and writer only.
#
# Fails when the service reaches less than 0.8 of nginx, its p99 is over 1.5
# times nginx's, or either side has errors. With several pairs per case the
# verdict takes the median of their ratios: on a shared machine one pair
# alone moves by a tenth or more between two runs of the same server.
#
# Several starts (--instances N): each device type is started N times in a
# row, a fresh instance each time, and measured on GET /Query/ only; the end
# lists each instance's ratio (the median of its pairs) per protocol and the
# lowest, so that an instance that serves slowly for its whole life shows.
#
#   [DEVICES="compute tirn"] [SERVICE_CPUS=0,1 CLIENT_CPUS=2-7] bench/service_vs_nginx.sh [--layer | --instances N] [seconds=10] [wrk threads=2] [connections=32] [nginx workers=2] [pairs=3]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
layer=false
instances=0
if [ "${1:-}" = --layer ]; then layer=true; shift; fi
if [ "${1:-}" = --instances ]; then instances="${2:?--instances takes a count}"; shift 2; fi
secs="${1:-10}"
threads="${2:-2}"
conns="${3:-32}"
workers="${4:-2}"
pairs="${5:-3}"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
password="Bench-secret-1"
auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64)"
svc_pin=(); cli_pin=()
[ -n "${SERVICE_CPUS:-}" ] && svc_pin=(taskset -c "$SERVICE_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && cli_pin=(taskset -c "$CLIENT_CPUS")

# wrk on one URL: prints "rps p99 errors".
run() {
  local out
  out="$("${cli_pin[@]}" wrk -t "$threads" -c "$conns" -d "${secs}s" --latency -H 'Connection: close' "${@:2}" "$1")"
  local rps p99 errs non2xx
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  errs="$(awk '/Socket errors:/ {gsub(",", ""); s=0; for (i=3; i<=NF; i+=2) s+=$(i+1); print s}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  echo "$rps $p99 $(( ${errs:-0} + ${non2xx:-0} ))"
}
# A wrk latency ("1.23ms", "850.00us", "1.02s") in microseconds.
us() { awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) print v; else if (t ~ /ms$/) print v * 1000; else if (t ~ /m$/) print v * 60e6; else print v * 1e6 }'; }

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

status=0
# The service's answers as nginx serves them.
copy_answers() {
  curl -sf "http://127.0.0.1:$vp/Query/" >"$dir/www/Query/index.json"
  curl -sf -H "$auth" "http://127.0.0.1:$vp/Query/InformationStructure/" >"$dir/www/Query/InformationStructure/index.json"
}
# One device type (or the HTTP layer): the server, nginx with the same
# bytes, and the pairs of runs.
bench_one() {
  local device="$1" dir="$work/$1"
  local np nps vp vps vpid="" npid startup_ms idle_rss head_line cert key
  np=$(free_port); nps=$(free_port); vp=$(free_port); vps=$(free_port)
  mkdir -p "$dir/nginx/logs" "$dir/www/Query/InformationStructure"
  if $layer; then
    server="$root/build/bench/httpserve_bench"
    [ -x "$server" ] || { echo "build first: $server missing (cmake --build build --target httpserve_bench)" >&2; exit 1; }
    paths=(/Query/)
    python3 - "$dir/www/Query/index.json" <<'PY'
import json, sys
members = [{"ID": "Drive_%02d" % i, "Name": "Drive %02d" % i, "Health": {"ID": 5, "Name": "OK"},
            "CapacityBytes": 4000787030016, "Protocol": "SAS"} for i in range(18)]
doc = json.dumps({"Self": "http://h:80/Storage/Devices/D1/Drives/", "Members": members}, separators=(",", ":"))
open(sys.argv[1], "w").write(doc)
PY
    cert="$dir/cert.pem"; key="$dir/key.pem"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
      -keyout "$key" -out "$cert" 2>/dev/null
    "${svc_pin[@]}" "$server" "$dir/www/Query/index.json" "$vp" "$vps" "$cert" "$key" "$workers" 64 >"$dir/server.out" &
    vpid=$!
    pids+=($vpid)
    until curl -sf -o /dev/null "http://127.0.0.1:$vp/Query/"; do sleep 0.05; done
    head_line="cores: $(nproc)  HTTP layer alone"
  else
    exe="$root/build/veltrane"
    [ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
    paths=(/Query/ /Query/InformationStructure/)
    [ "$instances" -gt 0 ] && paths=(/Query/)
    rm -rf "$dir/svc"
    mkdir -p "$dir/svc"
    cp "$exe" "$dir/svc/veltrane"
    cp -r "$root/supportfiles" "$dir/svc/supportfiles"
    [ -d "$root/app" ] && cp -r "$root/app" "$dir/svc/app"
    # Started and polled (every millisecond, one process) from python: a curl
    # per try would add its own start-up to the figure. The service stays in
    # this session, like nginx: a session of its own is scheduled as a group
    # of its own against wrk.
    read -r vpid startup_ms < <(cd "$dir/svc" && VELTRANE_ADMIN_PASSWORD="$password" python3 - "$vp" "$vps" "$dir/svc.out" "$device" "${svc_pin[@]}" <<'PY'
import socket, subprocess, sys, time
port, tls_port, log, device, pin = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
t0 = time.perf_counter()
p = subprocess.Popen(pin + ["./veltrane", "-device", device, "-httpport", port, "-httpsport", tls_port,
                      "-varnex=false", "-redfish=false", "-obln=false"], stdout=open(log, "w"), stderr=subprocess.STDOUT)
while p.poll() is None:
    try:
        s = socket.create_connection(("127.0.0.1", int(port)), timeout=1)
        s.sendall(b"GET /Query/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        ok = s.recv(12).startswith(b"HTTP/1.1 200")
        s.close()
        if ok:
            break
    except OSError:
        pass
    time.sleep(0.001)
print(p.pid, round((time.perf_counter() - t0) * 1000))
PY
)
    pids+=($vpid)
    kill -0 "$vpid" 2>/dev/null || { cat "$dir/svc.out" >&2; exit 1; }
    until curl -skf -o /dev/null "https://127.0.0.1:$vps/Query/"; do sleep 0.05; done
    sleep 1
    idle_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$vpid/status")
    cert="$dir/svc/supportfiles/cert.pem"; key="$dir/svc/supportfiles/key.pem"
    head_line="device: $device  cores: $(nproc)  service start-up to first answer: ${startup_ms} ms  idle RSS: $((idle_rss / 1024)) MiB (${idle_rss} KiB)"
  fi

  # nginx with the same bytes and the same TLS pair.
  printf 'admin:{SHA}%s\n' "$(printf '%s' "$password" | openssl dgst -sha1 -binary | base64)" >"$dir/nginx/htpasswd"
  cat > "$dir/nginx/nginx.conf" <<CONF
worker_processes $workers;
user root;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$np;
    listen 127.0.0.1:$nps ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $dir/www;
    location /Query/ { default_type application/json; index index.json; }
    location /Query/InformationStructure/ {
      default_type application/json; index index.json;
      auth_basic "bench"; auth_basic_user_file $dir/nginx/htpasswd;
    }
  }
}
CONF
  "${svc_pin[@]}" nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -g 'daemon off;' &
  npid=$!
  pids+=($npid)
  # nginx serves what the service answers once its answers settle: facts the
  # service reads after listening (the access server's orchestration tools,
  # "ApplicationsInstalled") may still change a document in its first
  # seconds. Copied again, up to 30 s, until both serve the same bytes.
  $layer || copy_answers
  until curl -sf -o /dev/null "http://127.0.0.1:$np/Query/"; do sleep 0.05; done
  for path in "${paths[@]}"; do
    for try in $(seq 60); do
      a="$(curl -sf -H "$auth" "http://127.0.0.1:$vp$path" | wc -c)"
      b="$(curl -sf -H "$auth" "http://127.0.0.1:$np$path" | wc -c)"
      [ "$a" = "$b" ] && break
      $layer && break
      sleep 0.5
      copy_answers
    done
    [ "$a" = "$b" ] && [ "$a" -gt 100 ] || { echo "bodies differ on $path: $a vs $b bytes" >&2; exit 1; }
  done

  echo "$head_line  load: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-8s %-6s %-30s %12s %10s %12s %10s %6s %6s %s\n' device proto path "nginx req/s" p99 "service r/s" p99 \
    ratio "p99x" errors
  for proto in http https; do
    for path in "${paths[@]}"; do
      if [ "$proto" = http ]; then n="http://127.0.0.1:$np$path"; v="http://127.0.0.1:$vp$path";
      else n="https://127.0.0.1:$nps$path"; v="https://127.0.0.1:$vps$path"; fi
      args=()
      [ "$path" = /Query/InformationStructure/ ] && args=(-H "$auth")
      ratios=(); p99xs=()
      for _ in $(seq "$pairs"); do
        read -r nr np99 nerr < <(run "$n" "${args[@]}")
        read -r vr vp99 verr < <(run "$v" "${args[@]}")
        ratio="$(awk -v a="$vr" -v b="$nr" 'BEGIN {printf "%.2f", a / b}')"
        p99x="$(awk -v a="$(us "$vp99")" -v b="$(us "$np99")" 'BEGIN {printf "%.2f", a / b}')"
        ratios+=("$ratio"); p99xs+=("$p99x")
        printf '%-8s %-6s %-30s %12s %10s %12s %10s %6s %6s %s\n' "$device" "$proto" "$path" "$nr" "$np99" "$vr" \
          "$vp99" "$ratio" "$p99x" "nginx=$nerr service=$verr"
        if [ "$verr" != 0 ] || [ "$nerr" != 0 ]; then status=1; fi
      done
      ratio="$(median "${ratios[@]}")"; p99x="$(median "${p99xs[@]}")"
      [ "$pairs" -gt 1 ] && printf '%-8s %-6s %-30s %12s %10s %12s %10s %6s %6s\n' "$device" "$proto" "$path" median \
        "" "" "" "$ratio" "$p99x"
      echo "$device $proto $path $ratio" >>"$work/ratios"
      if awk -v r="$ratio" -v p="$p99x" 'BEGIN {exit !(r < 0.8 || p > 1.5)}'; then status=1; fi
    done
  done
  $layer || echo "device: $device  service RSS after the runs: $(( $(awk '/^VmRSS:/ {print $2}' "/proc/$vpid/status") / 1024 )) MiB"
  kill "$vpid" "$npid" 2>/dev/null || true
  wait "$vpid" "$npid" 2>/dev/null || true
}

if $layer; then
  bench_one layer
elif [ "$instances" -gt 0 ]; then
  for device in ${DEVICES:-compute tirn}; do
    for i in $(seq "$instances"); do
      echo "== $device, instance $i of $instances"
      bench_one "$device"
    done
  done
  echo "== ratios to nginx of each instance, GET /Query/ (keep-alive off), and the lowest"
  awk '{k = $1 " " $2; r[k] = r[k] " " $4; if (!(k in low) || $4 < low[k]) low[k] = $4}
       END {for (k in r) printf "%-16s instances:%s  lowest: %s\n", k, r[k], low[k]}' "$work/ratios" | sort
else
  for device in ${DEVICES:-compute tirn}; do bench_one "$device"; done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
