#!/bin/bash
# Memory that bodies nobody signed in for can take: COUNT connections (default
# 9,000) from SOURCES loopback addresses (default 150, under the bound per
# source) each send the head of a stranger's POST /Query/ announcing a 60,000
# byte body, then a body byte every few seconds. The same load goes to nginx
# holding the same bodies for an upstream (client bodies buffered in memory,
# as it does by default), over HTTP and then HTTPS. Prints, per server and
# protocol, the connections still open once all were opened, the peak
# resident memory (the service's VmHWM; nginx's master and workers added up)
# and the service's peak against nginx's. Meanwhile an administrator on
# another address asks for /Query/InformationStructure/ (TRIES times) and
# the answers 200 are counted. Everything runs in a network namespace of its
# own (run as root).
#
# LOAD=hellos: half-open TLS handshakes instead, HTTPS only: each connection
# sends a client hello less its last 16 bytes and waits; one that the server
# closed is opened again (every second), for HOLD seconds (default 20). The
# administrator asks over HTTPS.
#
#   [LOAD=bodies|hellos] [HOLD=20] bench/stranger_bodies.sh [service binary=build/veltrane] [count=9000] [sources=150] [tries=5]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$(realpath "${1:-$root/build/veltrane}")"
count="${2:-9000}"
sources="${3:-150}"
tries="${4:-5}"
[ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root (a network namespace of its own)" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/svc" "$work/nginx/logs"
cp "$exe" "$work/svc/veltrane"
cp -r "$root/supportfiles" "$work/svc/supportfiles"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

cat >"$work/load.py" <<'PY'
import base64, multiprocessing, os, re, resource, select, signal, socket, ssl, subprocess, sys, threading, time
from concurrent.futures import ThreadPoolExecutor

work, count, sources, tries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
hellos, hold = sys.argv[5] == "hellos", float(sys.argv[6])
holders = 6  # client processes
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
password = "Bench-secret-1"
port, tls_port, nport, ntls_port = 18080, 18443, 19080, 19443
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
admin = "Authorization: Basic " + base64.b64encode(f"admin:{password}".encode()).decode() + "\r\n"
head = ("POST /Query/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 60000\r\n\r\n{").encode()

def dial(source, p, tls, timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", p))
    return ctx.wrap_socket(s) if tls else s

def exchange(p, tls, request, source="127.0.200.1"):
    try:
        s = dial(source, p, tls, 5)
        s.sendall(request.encode())
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
        s.close()
        m = re.match(rb"HTTP/1\.\d (\d+)", out)
        return int(m.group(1)) if m else 0
    except OSError:
        return 0

def tree(pid):  # the process and its children
    pids = [pid]
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            for c in open(f"/proc/{pid}/task/{t}/children").read().split():
                pids += tree(int(c))
    except OSError:
        pass
    return pids

def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total

def hwm_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0

def alive(s):  # the server has neither answered nor closed it
    p = select.poll()
    p.register(s, select.POLLIN)
    if not p.poll(0):
        return True
    try:
        s.setblocking(False)
        return s.recv(1) == b"" and False
    except (BlockingIOError, ssl.SSLWantReadError):
        return True  # TLS records that carry no data
    except OSError:
        return False

def client_hello():  # what a TLS client sends first
    out = ssl.MemoryBIO()
    c = ctx.wrap_bio(ssl.MemoryBIO(), out, server_hostname="localhost")
    try:
        c.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()

def holder(indices, p, tls, conn):  # a process of its own: opens, trickles (or reopens), reports
    first = client_hello()[:-16] if hellos else head
    def one(i):
        try:
            s = dial(f"127.0.{10 + i % sources // 250}.{1 + i % sources % 250}", p, tls and not hellos)
            s.sendall(first)
            return s
        except OSError:
            return None
    with ThreadPoolExecutor(8) as ex:
        conns = list(ex.map(one, indices))
    conn.send(sum(c is not None for c in conns))
    while not conn.poll(1 if hellos else 3):
        for k, s in enumerate(conns):
            if hellos:
                if s is None or not alive(s):
                    if s is not None:
                        s.close()
                    conns[k] = one(indices[k])
                continue
            try:
                if s is not None:
                    s.send(b" ")
            except OSError:
                pass
    conn.recv()
    conn.send(sum(alive(s) for s in conns if s is not None))
    for s in conns:
        if s is not None:
            s.close()

def load(name, pid, p, tls, service):
    peak = [0]
    stop = threading.Event()
    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(tree(pid)))
            stop.wait(0.1)
    w = threading.Thread(target=watch)
    w.start()
    base = rss_kib(tree(pid))
    t0 = time.monotonic()
    procs = []
    for k in range(holders):
        a, b = multiprocessing.Pipe()
        pr = multiprocessing.Process(target=holder, args=(range(k, count, holders), p, tls, b))
        pr.start()
        procs.append((pr, a))
    opened_count = sum(a.recv() for _, a in procs)
    opened = time.monotonic() - t0
    print(f"{name} {'https' if tls else 'http'}: {opened_count} opened in {opened:.1f} s", file=sys.stderr, flush=True)
    time.sleep(hold if hellos else 2)
    served = 0
    if service:
        for _ in range(tries):
            served += exchange(p, tls, "GET /Query/InformationStructure/ HTTP/1.1\r\nHost: x\r\n" + admin + "\r\n") == 200
    for _, a in procs:
        a.send("stop")
    open_now = sum(a.recv() for _, a in procs)
    for pr, _ in procs:
        pr.join()
    stop.set()
    w.join()
    peak_kib = hwm_kib(pid) if service else peak[0]
    time.sleep(3)
    return base, peak_kib, open_now, opened, served

rows = []
svc = subprocess.Popen(["./veltrane", "-device", "compute", "-httpport", str(port), "-httpsport", str(tls_port),
                        "-varnex=false", "-redfish=false", "-obln=false"], cwd=os.path.join(work, "svc"),
                       env=dict(os.environ, VELTRANE_ADMIN_PASSWORD=password),
                       stdout=open(os.path.join(work, "svc.out"), "w"), stderr=subprocess.STDOUT)
for _ in range(500):
    if exchange(port, False, "GET /Query/ HTTP/1.1\r\nHost: x\r\n\r\n") == 200 and \
       exchange(tls_port, True, "GET /Query/ HTTP/1.1\r\nHost: x\r\n\r\n") == 200:
        break
    time.sleep(0.02)
time.sleep(1)
protos = (True,) if hellos else (False, True)
for tls in protos:
    rows.append(("service", tls) + load("service", svc.pid, tls_port if tls else port, tls, True))
svc.kill()
svc.wait()

ng = subprocess.Popen(["nginx", "-p", os.path.join(work, "nginx"), "-c", os.path.join(work, "nginx", "nginx.conf"),
                       "-g", "daemon off;"])
for _ in range(500):
    if exchange(nport, False, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"):
        break
    time.sleep(0.02)
time.sleep(0.5)
for tls in protos:
    rows.append(("nginx", tls) + load("nginx", ng.pid, ntls_port if tls else nport, tls, False))
ng.send_signal(signal.SIGQUIT)
ng.wait()

if hellos:
    print(f"{count} connections from {sources} sources, each a TLS client hello less its last 16 bytes, reopened when closed, {hold:.0f} s")
else:
    print(f"{count} connections from {sources} sources, each a stranger's POST /Query/ body of 60,000 bytes stalled")
print(f"{'server':8} {'proto':6} {'opened in':>10} {'open after':>11} {'idle MiB':>9} {'peak MiB':>9} {'KiB/conn':>9} {'admin 200':>10}")
peaks = {}
for name, tls, base, peak, open_now, opened, served in rows:
    proto = "https" if tls else "http"
    peaks[(name, proto)] = peak
    per = (peak - base) / max(1, open_now)
    adm = f"{served} of {tries}" if name == "service" else "-"
    print(f"{name:8} {proto:6} {opened:9.1f}s {open_now:11} {base / 1024:9.1f} {peak / 1024:9.1f} {per:9.1f} {adm:>10}")
for proto in ("https",) if hellos else ("http", "https"):
    print(f"{proto}: service peak / nginx peak = {peaks[('service', proto)] / max(1, peaks[('nginx', proto)]):.2f}")
PY

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
worker_rlimit_nofile 20000;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_timeout 0;
  client_header_timeout 5s;
  server {
    listen 127.0.0.1:19080;
    listen 127.0.0.1:19443 ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    client_max_body_size 64k;
    location / { proxy_pass http://127.0.0.1:9; }
  }
}
CONF

cd "$work"
unshare -n bash -c 'ip link set lo up && exec python3 "$0" "$@"' "$work/load.py" "$work" "$count" "$sources" "$tries" \
  "${LOAD:-bodies}" "${HOLD:-20}"
