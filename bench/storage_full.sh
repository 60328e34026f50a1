#!/bin/bash
# The storage tree of a compute node with the 102-slot enclosure of
# tests/fixtures/storage/enc102, served by the stand-in tools of tests/peers:
# the time of GET /Storage/Devices/<id>/Full/ one after the other (median of
# N), the host commands one such GET runs, and 100 concurrent GETs of the
# enclosure (the time until the last is answered, and how many failed).
#
#   bench/storage_full.sh [N=10] [concurrent=100]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
n="${1:-10}"
conc="${2:-100}"

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hp=$(free_port); hsp=$(free_port)
password="bench-secret-85s"
auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64)"
fixtures="$root/tests/fixtures/storage/enc102"
peers="$root/tests/peers"
export INVENTORY_FIXTURES="$fixtures" SGINQ_FIXTURES="$fixtures" SGSES_FIXTURES="$fixtures" NVME_FIXTURES="$fixtures"

# Stand-ins: every call is counted in $work/calls.
mkdir -p "$work/bin"
tool() {
  printf '#!/bin/bash\necho "%s $*" >> %s/calls\n%s\n' "$1" "$work" "$2" > "$work/bin/$1"
  chmod 755 "$work/bin/$1"
}
for t in ls sg_map sg_raw; do tool "$t" "exec '$peers/inventory/$t' \"\$@\""; done
tool sg_inq "exec '$peers/sginq/sg_inq' \"\$@\""
tool sg_ses "exec '$peers/sgses/sg_ses' \"\$@\""
tool nvme "exec '$peers/nvme/nvme' \"\$@\""
tool lsblk 'echo "{\"blockdevices\": []}"'
tool hostname 'echo bench-node'
tool cat 'case "$1" in /etc/machine-id) echo 0123456789abcdef0123456789abcdef;; *) exec /bin/cat "$@";; esac'
for t in sg_scan sg_readcap dmidecode lscpu mpstat; do tool "$t" ''; done

# VELTRANE_BIN measures another build (an earlier one, for comparison).
mkdir -p "$work/svc"
cp "${VELTRANE_BIN:-$root/build/veltrane}" "$work/svc/veltrane"
cp -r "$root/supportfiles" "$work/svc/" 2>/dev/null || mkdir -p "$work/svc/supportfiles"
# The service keeps an enclosure's make-up pages only while its device node
# stands: as root the service gets a /dev of its own (a private mount
# namespace) where the stand-in enclosure's nodes exist. NODES=0 runs it
# without them.
launch=()
if [ "$(id -u)" = 0 ] && [ "${NODES:-1}" = 1 ] && command -v unshare >/dev/null; then
  cat > "$work/devns.sh" <<EOS
set -e
mkdir -p "$work/hostdev"
mount --bind /dev "$work/hostdev"
mount -t tmpfs tmpfs /dev
for n in null zero random urandom full tty; do touch /dev/\$n; mount --bind "$work/hostdev/\$n" /dev/\$n; done
mkdir -p /dev/shm /dev/pts
for d in "$fixtures"/*/; do d="\${d%/}"; touch "/dev/\${d##*/}"; done
exec "\$@"
EOS
  launch=(unshare -m --propagation private bash "$work/devns.sh")
fi
(cd "$work/svc" && PATH="$work/bin:$PATH" VELTRANE_ADMIN_PASSWORD="$password" exec "${launch[@]}" ./veltrane -device compute \
  -httpport "$hp" -httpsport "$hsp" -varnex=false -redfish=false -obln=false >"$work/svc.out" 2>&1) &
pid=$!
until curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$hp/Query/"; do sleep 0.05; done
full="/Storage/Devices/5000c500abcdef00/Full/"
curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$hp$full"

svc=$(pgrep -f "veltrane -device compute -httpport $hp" | tail -1)
cpu_before=$(awk '{print $14+$15}' /proc/$svc/stat)
# PERF_OUT=file records where the service spends the sequential GETs.
if [ -n "${PERF_OUT:-}" ]; then perf record -q -g -F 2000 -o "$PERF_OUT" -p "$svc" & perf_pid=$!; sleep 0.5; fi
: > "$work/calls"
times=()
for _ in $(seq "$n"); do
  times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "$auth" "http://127.0.0.1:$hp$full")")
done
cpu_after=$(awk '{print $14+$15}' /proc/$svc/stat)
if [ -n "${perf_pid:-}" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
calls=$(wc -l < "$work/calls"); [ -n "${SHOW_CALLS:-}" ] && sort "$work/calls" | uniq -c >&2
printf '%s\n' "${times[@]}" | sort -n | awk -v n="$n" -v c="$calls" '
  {t[NR]=$1} END {printf "Full GET: median %.1f ms, min %.1f ms, max %.1f ms; host commands per GET %.1f\n",
                  t[int((NR+1)/2)]*1000, t[1]*1000, t[NR]*1000, c/n}'
echo "service CPU per Full GET: $(( (cpu_after - cpu_before) * 1000 / $(getconf CLK_TCK) / n )) ms"

start=$(date +%s%N)
for _ in $(seq "$conc"); do
  curl -s -o /dev/null -m 120 -w '%{http_code}\n' -H "$auth" "http://127.0.0.1:$hp$full" >> "$work/codes" &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
end=$(date +%s%N)
ok=$(grep -c '^200$' "$work/codes" || true)
echo "$conc concurrent Full GETs: last answered after $(( (end - start) / 1000000 )) ms; $ok answered 200; answers: $(sort "$work/codes" | uniq -c | tr -s " \n" " ")"
