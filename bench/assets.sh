#!/bin/bash
# Time and search-engine requests per GET of the access server's compute
# device document with 100 assets (the inventory is loaded afresh by every
# build of the document), and per GET of the Assets collection alone. Runs
# in a network namespace of its own (as root): the fake search engine
# listens on the cluster node's address, port 9200.
#
#   bench/assets.sh [requests=20] [assets=100]
set -euo pipefail
if [ -z "${VELTRANE_BENCH_NS:-}" ]; then
  exec env VELTRANE_BENCH_NS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
n="${1:-20}"
count="${2:-100}"
node=127.0.0.66

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The data stream: one system query listing the devices, one full inventory each.
python3 - "$count" > "$work/seed.json" <<'EOF'
import datetime, json, sys
n = int(sys.argv[1])
now = datetime.datetime.now(datetime.timezone.utc)
ts = lambda m: (now - datetime.timedelta(minutes=m)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
ids = ["10_1_%d_%d" % (i // 250, i % 250 + 1) for i in range(n)]
stream = {"sq": {"@timestamp": ts(5), "DocumentType": "system-query",
                 "Members": [{"Self": "http://10.1.0.1:80/Query/", "Devices": {"Members": [{"ID": i} for i in ids]}}]}}
for i in ids:
    fans = [{"ID": "Fan%d" % k, "CurrentSpeed": 4000 + k, "Status": {"State": {"ID": 16}}} for k in range(8)]
    stream["d" + i] = {"@timestamp": ts(3), "DocumentType": "redfish-full", "ID": i, "Name": "encl " + i,
                       "SystemType": {"ID": 2, "Name": "Storage"}, "Status": {"State": {"ID": 16}},
                       "Self": "https://10.0.0.1:8443/Storage/Devices/%s/?IPAddress=%s" % (i, i.replace("_", ".")),
                       "Fans": {"Members": fans}}
print(json.dumps({"indices": {"metric-collection": stream, "tirn-assets": {}},
                  "aliases": {"metric-collection-alias": "metric-collection", "tirn-assets-alias": "tirn-assets"}}))
EOF

python3 "$root/tests/peers/fake_search_engine.py" --host "$node" --port 9200 --data "$work/seed.json" > "$work/es.out" &
pids+=($!)
for _ in $(seq 100); do grep -q PORT "$work/es.out" && break; sleep 0.1; done

mkdir -p "$work/svc"
cp "$root/build/veltrane" "$work/svc/"
cp -r "$root/supportfiles" "$work/svc/" 2>/dev/null || mkdir -p "$work/svc/supportfiles"
printf '{"ClusterSettings":{"Nodes":[{"IPAddress":"%s","Username":"elastic","Password":"pw"}]}}' "$node" \
  > "$work/svc/supportfiles/applicationsettings.json"
password="Bench-secret-1"
auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64)"
hp=28080; hsp=28443
(cd "$work/svc" && VELTRANE_ADMIN_PASSWORD="$password" ./veltrane -device tirn -httpport "$hp" -httpsport "$hsp" \
  -varnex=false -redfish=false -obln=false >"$work/svc.out" 2>&1) &
pids+=($!)
for _ in $(seq 300); do curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$hp/Compute/Devices/" && break; sleep 0.1; done
id=$(curl -sf -H "$auth" "http://127.0.0.1:$hp/Compute/Devices/" | python3 -c 'import json,sys; print(json.load(sys.stdin)["Members"][0]["ID"])')

requests() { curl -sf "http://$node:9200/_fake/requests" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
measure() {  # label path
  curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$hp$2"  # the first load writes every asset
  local before after t0 t1 size
  before=$(requests)
  t0=$(date +%s%N)
  for _ in $(seq "$n"); do size=$(curl -sf -o /dev/null -w '%{size_download}' -H "$auth" "http://127.0.0.1:$hp$2"); done
  t1=$(date +%s%N)
  after=$(requests)
  awk -v l="$1" -v t=$((t1 - t0)) -v n="$n" -v r=$((after - before)) -v s="$size" \
    'BEGIN {printf "%-28s %8.1f ms/GET  %6.1f search-engine requests/GET  %8d bytes\n", l, t / n / 1e6, r / n, s}'
}
echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  assets: $count  GETs: $n"
measure "device document" "/Compute/Devices/$id/"
measure "device document Full" "/Compute/Devices/$id/Full"
measure "Assets collection" "/Compute/Devices/$id/Assets/"
measure "device summary (no assets)" "/Compute/Devices/"
