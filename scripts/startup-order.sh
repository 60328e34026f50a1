#!/bin/bash
# Writes scripts/startup-order.txt: the functions the service runs from its
# start to its first answer and a few seconds of idling, per device type. The
# link places them side by side at the start of the code, so an idle service
# maps only those pages instead of pages from all over the executable.
# The first device type's functions come first (among them, those more types
# run ahead), then the other types' by how many types run them: each type's
# pages then lie close together rather than interleaved with the others'.
# Names missing from a later build are skipped, and new start-up code just
# lands elsewhere: rerun this now and then after building (needs valgrind).
#
#   scripts/startup-order.sh [device ...]      # default: compute tirn memory network gpu
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$root/build/veltrane"
[ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
devices=("$@")
[ ${#devices[@]} -gt 0 ] || devices=(compute tirn memory network gpu)
work="$(mktemp -d)"
vpid=""
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
for dev in "${devices[@]}"; do
  d="$work/$dev"
  mkdir -p "$d"
  cp "$exe" "$d/veltrane"
  cp -r "$root/supportfiles" "$d/supportfiles"
  [ -d "$root/app" ] && cp -r "$root/app" "$d/app"
  port=$(free_port); sport=$(free_port)
  (cd "$d" && exec env VELTRANE_ADMIN_PASSWORD=Order-secret-1 valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/$dev.out" ./veltrane -device "$dev" -httpport "$port" -httpsport "$sport" \
    -varnex=false -redfish=false -obln=false >"$d/log" 2>&1) &
  vpid=$!
  for _ in $(seq 1200); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/Query/" && break
    kill -0 "$vpid" 2>/dev/null || { cat "$d/log" >&2; exit 1; }
    sleep 0.1
  done
  for _ in $(seq 300); do
    curl -skf -o /dev/null "https://127.0.0.1:$sport/Query/" && break
    sleep 0.1
  done
  # Under valgrind a request has always arrived whole before the service
  # reads it; a real client's often has not. One request of each kind that
  # comes a while after its connection (and handshake) takes the waiting
  # paths too.
  python3 - "$port" "$sport" <<'PY' || true
import socket, ssl, sys, time
for port, tls in ((int(sys.argv[1]), False), (int(sys.argv[2]), True)):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    time.sleep(1)
    s.sendall(b"GET /Query/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
PY
  sleep 3
  kill "$vpid"; wait "$vpid" || true; vpid=""
done
# Callgrind names each object once ("ob=(n) path", later just "ob=(n)") and
# each function the same way; the functions counted inside the executable
# are the ones wanted.
python3 - "$work" "${devices[@]}" >"$root/scripts/startup-order.txt" <<'PY'
import re, sys
work, devices = sys.argv[1], sys.argv[2:]
users = {}
for dev in devices:
    obs, fns, ob = {}, {}, None
    for line in open("%s/%s.out" % (work, dev)):
        m = re.match(r"(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        table = obs if m.group(2) == "ob" else fns
        if m.group(4):
            table[m.group(3)] = m.group(4)
        if m.group(1) == "" and m.group(2) == "ob":
            ob = obs[m.group(3)]
        elif m.group(1) == "" and m.group(2) == "fn" and ob and ob.endswith("/veltrane"):
            name = re.sub(r"'\d+$", "", fns[m.group(3)])  # recursion depth
            if not name.startswith("0x") and " " not in name:
                users.setdefault(name, set()).add(dev)
first = devices[0]
print("\n".join(sorted(users, key=lambda n: (first not in users[n], -len(users[n]), n))))
PY
echo "$(wc -l <"$root/scripts/startup-order.txt") functions in scripts/startup-order.txt"
