#!/bin/bash
# Start-up time of the service to its first answer (200 on GET /Query/,
# polled every millisecond from an already running client) and its resident
# memory one second later, per device type. "fresh" starts each run in a new
# installation directory (the first start writes its default files), "warm"
# restarts in one directory whose files are already there. Extra environment
# for the service is passed through.
#
#   bench/service_startup.sh [runs] [device ...]      # default: 5 runs, compute and tirn
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$root/build/veltrane"
[ -x "$exe" ] || { echo "build first: $exe missing" >&2; exit 1; }
runs="${1:-5}"
shift || true
devices=("$@")
[ ${#devices[@]} -gt 0 ] || devices=(compute tirn)
echo "cores: $(nproc)"
python3 - "$exe" "$root/supportfiles" "$runs" "${devices[@]}" <<'PY'
import http.client, os, shutil, signal, socket, subprocess, sys, tempfile, time

exe, support, runs, devices = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def install(d):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copy(exe, d + "/veltrane")
    shutil.copytree(support, d + "/supportfiles")

def rss_mib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

def one_run(d):
    port, sport = free_port(), free_port()
    env = dict(os.environ, VELTRANE_ADMIN_PASSWORD="Bench-secret-1")
    t0 = time.monotonic()
    p = subprocess.Popen([d + "/veltrane", "-device", dev, "-httpport", str(port), "-httpsport", str(sport),
                          "-varnex=false", "-redfish=false", "-obln=false"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = t0 + 30
        while True:
            if p.poll() is not None:
                raise SystemExit("the service ended before answering")
            if time.monotonic() > deadline:
                raise SystemExit("no answer within 30 s")
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request("GET", "/Query/")
                r = c.getresponse()
                r.read()
                c.close()
                if r.status == 200:
                    break
            except OSError:
                pass
            time.sleep(0.001)
        elapsed = time.monotonic() - t0
        time.sleep(1)
        return elapsed, rss_mib(p.pid)
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

work = tempfile.mkdtemp()
try:
    for dev in devices:
        for mode in ("fresh", "warm"):
            d = os.path.join(work, dev + "-" + mode)
            install(d)
            if mode == "warm":
                one_run(d)  # writes the default files
            times, rss = [], []
            for _ in range(runs):
                if mode == "fresh":
                    install(d)
                t, m = one_run(d)
                times.append(t * 1000)
                rss.append(m)
            times.sort()
            rss.sort()
            print("%-20s %-5s first answer: median %4.0f ms (min %4.0f, max %4.0f); idle RSS median %.1f MiB"
                  % (dev, mode, times[len(times) // 2], times[0], times[-1], rss[len(rss) // 2]))
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
