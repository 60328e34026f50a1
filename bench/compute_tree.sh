#!/bin/bash
# Requests/s of GET /Compute/Devices/ (authenticated, the whole tree built per
# request) against GET /Query/ on the same service, run as a compute node with
# stand-ins for the host tools that answer for 8 NVMe and 8 SCSI drives; also
# the host commands each tree request runs (the stand-ins count their calls).
#
#   bench/compute_tree.sh [seconds=10] [wrk threads=2] [connections=16]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
threads="${2:-2}"
conns="${3:-16}"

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
password="Bench-secret-1"
auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64)"

# Stand-ins: every call is counted in $work/calls.
mkdir -p "$work/bin" "$work/svc"
tool() {
  printf '#!/bin/bash\necho "%s $*" >> %s/calls\n%s\n' "$1" "$work" "$2" > "$work/bin/$1"
  chmod 755 "$work/bin/$1"
}
nvme_list=""; scsi_list=""
for i in 0 1 2 3 4 5 6 7; do
  nvme_list+="nvme$i "
  scsi_list+="[0:0:$i:0]    disk    MAKER    DRIVE-$i    0001  /dev/sd$(printf "\\x$(printf %x $((97 + i)))")   /dev/sg$i\n"
done
tool hostname 'echo bench-node'
tool cat 'case "$1" in /sys/class/dmi/id/chassis_type) echo 23;; /etc/machine-id) echo 0123456789abcdef0123456789abcdef;; *) exec /bin/cat "$@";; esac'
tool ls "[ \"\$1\" = /sys/class/nvme ] && echo '$nvme_list' || exec /bin/ls \"\$@\""
tool lsblk 'echo "{\"blockdevices\":[]}"'
tool nvme 'echo "{}"'
tool lsscsi "printf '$scsi_list'"
for t in sg_inq sg_readcap sg_scan sg_map dmidecode lscpu mpstat; do tool "$t" ''; done

cp "$root/build/veltrane" "$work/svc/"
cp -r "$root/supportfiles" "$work/svc/" 2>/dev/null || mkdir -p "$work/svc/supportfiles"
(cd "$work/svc" && PATH="$work/bin:$PATH" VELTRANE_ADMIN_PASSWORD="$password" ./veltrane -device compute \
  -httpport "$hp" -httpsport "$hsp" -varnex=false -redfish=false -obln=false >"$work/svc.out" 2>&1) &
pid=$!
for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$hp/Query/" && break; sleep 0.1; done

run() {  # path, extra header -> "requests/s requests"
  wrk -t "$threads" -c "$conns" -d "${secs}s" -H "Connection: close" ${2:+-H "$2"} "http://127.0.0.1:$hp$1" |
    awk '/Requests\/sec/ {rps=$2} /requests in/ {n=$1} END {print rps, n}'
}
: > "$work/calls"
read -r tree_rps tree_n < <(run /Compute/Devices/ "$auth")
tree_calls=$(wc -l < "$work/calls")
read -r query_rps _ < <(run /Query/)
echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "GET /Compute/Devices/  requests/s: $tree_rps"
echo "GET /Query/            requests/s: $query_rps"
awk -v a="$tree_rps" -v b="$query_rps" 'BEGIN {printf "ratio tree/query: %.3f\n", a / b}'
awk -v c="$tree_calls" -v n="$tree_n" 'BEGIN {printf "host commands per tree request: %.2f\n", c / n}'
echo "commands of one tree request:"
: > "$work/calls"
curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$hp/Compute/Devices/"
sort "$work/calls" | uniq -c
