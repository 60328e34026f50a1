#!/bin/bash
# Time per request and host commands per request of the switch tree, run as a
# network switch with 32 ports (veth links Ethernet0..31 in a network
# namespace of the bench's own) and stand-ins for the switch's tools that
# count their calls:
# - GET /Network/Devices/{ID}/Fans/ (a sub-resource, built alone) against GET
#   /Network/Devices/ (the summary) and GET /Network/Devices/{ID}/ (the whole
#   document, every sub-collection read);
# - GET .../VLANs/ with 64 VLANs (1 + 2N dumps) against GET .../Connections/
#   (one dump of 32 neighbours).
# Needs root (namespaces).
#
#   bench/network_tree.sh [requests=200]   (the whole document: a tenth of them)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
n="${1:-200}"

if [ "${VELTRANE_BENCH_INNER:-}" != 1 ]; then
  exec env VELTRANE_BENCH_INNER=1 unshare -n -m -u bash "$0" "$@"
fi
mount -t sysfs sysfs /sys
ip link set lo up
for i in $(seq 0 31); do
  ip link add "Ethernet$i" type veth peer name "peer$i"
  ip addr add "10.8.$i.1/24" dev "Ethernet$i"
done

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

hp=18080; hsp=18443
password="Bench-secret-1"
auth="Authorization: Basic $(printf 'admin:%s' "$password" | base64)"
id=0123456789abcdef0123456789abcdef

mkdir -p "$work/bin" "$work/svc" "$work/dump"
tool() {
  printf '#!/bin/bash\necho "%s $*" >> %s/calls\n%s\n' "$1" "$work" "$2" > "$work/bin/$1"
  chmod 755 "$work/bin/$1"
}
# The state database, one file per key pattern ("|" as "_", "*" left out):
# 32 ports, 4 fans, 2 power supplies, the health entry, 32 LLDP neighbours
# and 64 VLANs with two member ports each.
{
  printf '{'
  for i in $(seq 0 31); do
    [ "$i" -gt 0 ] && printf ','
    printf '"PORT|Ethernet%d":{"value":{"speed":"100000","alias":"etp%d"}}' "$i" "$i"
  done
  printf '}'
} > "$work/dump/PORT_Ethernet"
printf '{%s}' "$(for i in 1 2 3 4; do printf '"FAN_INFO|fan%d":{"value":{"speed":"40","status":"True","led_status":"green"}},' "$i"; done | sed 's/,$//')" > "$work/dump/FAN_INFO"
printf '{"PSU_INFO|PSU 1":{"value":{"status":"true"}},"PSU_INFO|PSU 2":{"value":{"status":"true"}}}' > "$work/dump/PSU_INFO"
printf '{"SYSTEM_HEALTH_INFO":{"value":{"summary":"OK"}}}' > "$work/dump/SYSTEM_HEALTH_INFO"
printf '{%s}' "$(for i in $(seq 0 31); do printf '"LLDP_ENTRY_TABLE:Ethernet%d":{"value":{"lldp_rem_index":"%d","lldp_rem_sys_name":"peer%d","lldp_rem_sys_cap_enabled":"28 28","lldp_rem_man_addr":"10.7.0.%d"}},' "$i" "$i" "$i" "$i"; done | sed 's/,$//')" > "$work/dump/LLDP_ENTRY_TABLE:"
printf '{%s}' "$(for v in $(seq 1 64); do printf '"VLAN|Vlan%d":{"value":{"vlanid":"%d"}},' "$v" "$v"; done | sed 's/,$//')" > "$work/dump/VLAN_"
for v in $(seq 1 64); do
  printf '{"VLAN_INTERFACE|Vlan%d|10.%d.0.1/24":{"value":{}}}' "$v" "$v" > "$work/dump/VLAN_INTERFACE_Vlan$v"
  printf '{"VLAN_MEMBER|Vlan%d|Ethernet%d":{"value":{"tagging_mode":"tagged"}},"VLAN_MEMBER|Vlan%d|Ethernet%d":{"value":{"tagging_mode":"untagged"}}}' \
    "$v" $((v % 32)) "$v" $(((v + 1) % 32)) > "$work/dump/VLAN_MEMBER_Vlan$v"
done
tool redis-dump "k=; while [ \$# -gt 0 ]; do [ \"\$1\" = -k ] && k=\"\$2\"; shift; done
f='$work/dump/'\$(printf %s \"\$k\" | tr '|' _ | tr -d '*'); [ -f \"\$f\" ] && /bin/cat \"\$f\" || echo '{}'"
tool portstat 'echo "{\"$4\":{\"RX_UTIL\":\"10%\",\"TX_UTIL\":\"20%\"}}"'
tool show "echo 'SONiC Software Version: SONiC.202311.42-bench'"
tool sensors "echo '{}'"
tool hostname 'echo bench-switch'
tool sudo 'exec "$@"'
tool cat "case \"\$1\" in /etc/machine-id) echo $id;; *) exec /bin/cat \"\$@\";; esac"
for t in shutdown dmidecode lsblk nvme sg_inq sg_scan sg_map sg_readcap lscpu mpstat nmcli; do tool "$t" ''; done

cp "$root/build/veltrane" "$work/svc/"
cp -r "$root/supportfiles" "$work/svc/" 2>/dev/null || mkdir -p "$work/svc/supportfiles"
(cd "$work/svc" && PATH="$work/bin:$PATH" VELTRANE_ADMIN_PASSWORD="$password" ./veltrane -device network \
  -httpport "$hp" -httpsport "$hsp" -varnex=false -redfish=false -obln=false >"$work/svc.out" 2>&1) &
pid=$!
for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$hp/Query/" && break; sleep 0.1; done

measure() {  # label path [requests]
  local n="${3:-$n}"
  : > "$work/calls"
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$n"); do curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$hp$2"; done
  end=$(date +%s%N)
  local calls
  calls=$(wc -l < "$work/calls")
  awk -v l="$1" -v t=$((end - start)) -v n="$n" -v c="$calls" \
    'BEGIN {printf "%-34s %8.2f ms/request  %6.2f commands/request\n", l, t / n / 1e6, c / n}'
}
echo "cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)  requests each: $n (one at a time)"
measure "GET /Network/Devices/{ID}/Fans/" "/Network/Devices/$id/Fans/"
measure "GET /Network/Devices/" "/Network/Devices/"
measure "GET /Network/Devices/{ID}/" "/Network/Devices/$id/" "$((n / 10 + 1))"
measure "GET .../VLANs/ (64 VLANs)" "/Network/Devices/$id/VLANs/"
measure "GET .../Connections/ (32 entries)" "/Network/Devices/$id/Connections/"
for p in "$id/Fans/" "" "$id/" "$id/VLANs/"; do
  echo "commands of one GET /Network/Devices/$p:"
  : > "$work/calls"
  curl -sf -o /dev/null -H "$auth" "http://127.0.0.1:$hp/Network/Devices/$p"
  sed 's/ .*//' "$work/calls" | sort | uniq -c
done
