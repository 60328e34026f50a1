#!/bin/bash
# Whether an administrator is still served while many sources hold
# connections whose bodies trickle in. For each load - a stranger's POST to
# the open /Query/, a made-up account's multipart PUT, a reader's multipart
# PUT - SOURCES loopback addresses (default 40) each open EACH connections
# (default 60, under the bound per source) over HTTP or HTTPS, send the head
# and then a body byte every 2 s; meanwhile an administrator on another
# address makes TRIES requests (5 s each at most). Prints, per protocol and
# load, how many of the administrator's requests were answered 200, and the
# service's peak RSS at the end. The service runs as a compute node in a
# network namespace of its own (run as root).
#
#   bench/slow_bodies.sh [service binary=build/veltrane] [sources=40] [each=60] [tries=10]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$(realpath "${1:-$root/build/veltrane}")"
sources="${2:-40}"
each="${3:-60}"
tries="${4:-10}"
[ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (a network namespace of its own)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/svc"
cp "$exe" "$work/svc/veltrane"
cp -r "$root/supportfiles" "$work/svc/supportfiles"

cat >"$work/load.py" <<'PY'
import base64, json, os, re, resource, socket, ssl, subprocess, sys, threading, time
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

svc_dir, sources, each, tries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
password = "Bench-secret-1"
port, tls_port = 18080, 18443
env = dict(os.environ, VELTRANE_ADMIN_PASSWORD=password)
svc = subprocess.Popen(["./veltrane", "-device", "compute", "-httpport", str(port), "-httpsport", str(tls_port),
                        "-varnex=false", "-redfish=false", "-obln=false"], cwd=svc_dir, env=env,
                       stdout=open(os.path.join(svc_dir, "svc.out"), "w"), stderr=subprocess.STDOUT)
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def basic(user, pw):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{pw}".encode()).decode() + "\r\n"

def dial(source, tls, timeout=5):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", tls_port if tls else port))
    return ctx.wrap_socket(s) if tls else s

def exchange(request, source="127.0.0.1", tls=False):
    try:
        s = dial(source, tls)
        s.sendall(request.encode())
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
        s.close()
        return out.decode("latin-1")
    except OSError:
        return ""

def status(answer):
    m = re.match(r"HTTP/1\.\d (\d+)", answer)
    return int(m.group(1)) if m else 0

admin = basic("admin", password)
for _ in range(500):
    if status(exchange("GET /Query/ HTTP/1.1\r\nHost: x\r\n\r\n")) == 200:
        break
    time.sleep(0.02)
devices = exchange("GET /Compute/Devices/ HTTP/1.1\r\nHost: x\r\n" + admin + "\r\n")
device = re.search(r'"ID":"([^"]+)"', devices).group(1)
body = json.dumps({"UserID": "erin", "Role": {"ID": 1}, "BasicAuthentication": {"UserPassword": "Erin-pass1!"}})
made = exchange(f"POST /Compute/Devices/{device}/Accounts/ HTTP/1.1\r\nHost: x\r\n{admin}"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}")
assert status(made) == 201, made[:300]

form = "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: 1000000000\r\n"
loads = {
    "stranger POST /Query/": "POST /Query/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 60000\r\n\r\n",
    "made-up account upload": f"PUT /Compute/Devices/{device}/ HTTP/1.1\r\nHost: x\r\n" + basic("nobody", "wrong") +
                              form + "\r\n",
    "reader upload": f"PUT /Compute/Devices/{device}/ HTTP/1.1\r\nHost: x\r\n" + basic("erin", "Erin-pass1!") +
                     form + "\r\n",
}

def rss_peak():
    for line in open(f"/proc/{svc.pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) // 1024
    return 0

print(f"service pid {svc.pid}; {sources} sources x {each} connections per load; {tries} administrator tries")
print(f"{'proto':6} {'load':26} {'opened':>7} {'admin 200':>10}")
for tls in (False, True):
    for name, head in loads.items():
        conns = []
        for src in range(sources):
            for _ in range(each):
                try:
                    s = dial(f"127.0.{10 + src // 250}.{1 + src % 250}", tls)
                    s.sendall(head.encode())
                    s.setblocking(False)
                    conns.append(s)
                except OSError:
                    pass
        stop = threading.Event()
        def trickle():
            while not stop.is_set():
                for s in conns:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
                stop.wait(2)
        t = threading.Thread(target=trickle)
        t.start()
        served = 0
        for _ in range(tries):
            a = exchange("GET /Query/InformationStructure/ HTTP/1.1\r\nHost: x\r\n" + admin + "\r\n",
                         "127.0.200.1", tls)
            served += status(a) == 200
        stop.set()
        t.join()
        print(f"{'https' if tls else 'http':6} {name:26} {len(conns):7} {served:>4} of {tries:<3}", flush=True)
        for s in conns:
            try:
                s.close()
            except OSError:
                pass
        time.sleep(2)
print(f"peak RSS of the service: {rss_peak()} MiB")
svc.kill()
PY

cd "$work"
unshare -n bash -c 'ip link set lo up && exec python3 "$0" "$@"' "$work/load.py" "$work/svc" "$sources" "$each" "$tries"
