#!/usr/bin/env bash
# The node demo: the test controller and two nodes, each in a network namespace of its own, the
# nodes' veths (lan0, 192.0.2.0/24) bridged in the controller's namespace. The controller's one
# organisation provisions both nodes, registers each while its `corva join` waits (standing in for
# the scan of the QR code) and sends each the node catalog, the security manifest naming both, the
# relay beside it and the other node's tunnel key. Each node runs corvad with its own folders under
# one work folder and over an /etc of its own, where it keeps its resolv.conf backup; then
# `corva join`, `corva up`, and `corva list` and `corva show` on both until each peer table names
# the other, then until each tunnel is up on a direct path, a ping crosses the tunnel both ways and
# each node's resolv.conf backup holds its own file. Needs root; removes everything it created, and
# shows the logs when it fails.
#
# Environment: DEMO_SKIP_BUILD=1 skips set-up and build (BUILD_DIR picks the build folder);
# DEMO_ID names what the demo makes (default: the process id); DEMO_UNREGISTERED=b leaves node b
# unregistered, so its join never ends and the demo fails; DEMO_WAIT bounds each wait in seconds
# (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (network namespaces)" >&2
  exit 1
fi

if [ -z "${DEMO_SKIP_BUILD:-}" ]; then
  scripts/setup.sh
  scripts/build.sh
fi
bin="$(cd "${BUILD_DIR:-build}/bin" && pwd)"
controller_dir="$(pwd)/tests/support/controller"
private_etc="$(pwd)/tests/support/private_etc.sh"
id=${DEMO_ID:-$$}
wait_limit=${DEMO_WAIT:-60}

ns_c="cv-demo-ctl-$id"
declare -A ns=([a]="cv-demo-a-$id" [b]="cv-demo-b-$id")
declare -A underlay=([a]=192.0.2.11 [b]=192.0.2.12)
declare -A serial=([a]=CV-DEMO-A [b]=CV-DEMO-B)
declare -A name=([a]=node-a [b]=node-b)
controller=192.0.2.1:8443
relay_host=relay.demo
declare -A tunnel_address=([a]=100.80.0.1 [b]=100.80.0.2)
work=$(mktemp -d "/tmp/cv-demo-$id.XXXXXX")
pids=()

show_logs() {
  local log
  for log in "$work"/controller/events.jsonl "$work"/controller/controller.err \
    "$work"/controller/relay.out \
    "$work"/*/corvad.out "$work"/*/log/corvad.log "$work"/*/join.out "$work"/*/join.err; do
    [ -f "$log" ] && { echo "== $log" >&2; cat "$log" >&2; }
  done
}

cleanup() {
  local status=$? pid
  exec 3>&-
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ "$status" -eq 0 ] || show_logs
  for n in "${ns[a]}" "${ns[b]}" "$ns_c"; do
    ip netns del "$n" 2>/dev/null || true
    rm -rf "/etc/netns/$n"
  done
  rmdir /etc/netns 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

fail() {
  echo "demo: $*" >&2
  exit 1
}

# await SECONDS COMMAND...: runs the command every 0.2 s until it succeeds, at most SECONDS long.
await() {
  local rounds=$(($1 * 5))
  shift
  for _ in $(seq "$rounds"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

echo "== namespaces $ns_c, ${ns[a]} and ${ns[b]}, bridged on 192.0.2.0/24"
ip netns add "$ns_c"
ip -n "$ns_c" link set lo up
ip -n "$ns_c" link add br0 type bridge
ip -n "$ns_c" addr add 192.0.2.1/24 dev br0
ip -n "$ns_c" link set br0 up
# A node's daemon sets its DNS in /etc/resolv.conf: each node namespace has a copy of its own,
# marked with the node, which `ip netns exec` mounts over the host's, and a hosts file naming the
# relay.
for side in a b; do
  ip netns add "${ns[$side]}"
  mkdir -p "/etc/netns/${ns[$side]}"
  { echo "# demo node $side"; cat /etc/resolv.conf 2>/dev/null || true; } \
    >"/etc/netns/${ns[$side]}/resolv.conf"
  printf '127.0.0.1 localhost\n%s %s\n' "${controller%:*}" "$relay_host" \
    >"/etc/netns/${ns[$side]}/hosts"
  ip -n "${ns[$side]}" link set lo up
  ip link add lan0 netns "${ns[$side]}" type veth peer name "lan-$side" netns "$ns_c"
  ip -n "$ns_c" link set "lan-$side" master br0 up
  ip -n "${ns[$side]}" addr add "${underlay[$side]}/24" dev lan0
  ip -n "${ns[$side]}" link set lan0 up
done

echo "== test controller on $controller: organisation Demo Org with ${serial[a]} and ${serial[b]}"
mkdir -m 700 "$work/controller"
(
  cd "$work/controller"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -out ca.pem -subj /CN=demo-ca -days 2
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
    -out server.csr -subj /CN=controller
  printf 'subjectAltName=IP:%s\n' "${controller%:*}" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile server.ext
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key \
    -out relay.csr -subj "/CN=$relay_host"
  printf 'subjectAltName=DNS:%s\n' "$relay_host" >relay.ext
  openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem \
    -days 2 -extfile relay.ext
) >"$work/controller/openssl.out" 2>&1 || { cat "$work/controller/openssl.out" >&2; exit 1; }
cat >"$work/controller/scenario.json" <<EOF
{"organization": {"id": "org-demo", "name": "Demo Org", "domain": "demo.corva",
  "adminKey": "$(openssl rand -hex 32)",
  "caCert": "$work/controller/ca.pem", "caKey": "$work/controller/ca.key",
  "nodes": [{"serial": "${serial[a]}", "name": "${name[a]}", "address": "${tunnel_address[a]}"},
            {"serial": "${serial[b]}", "name": "${name[b]}", "address": "${tunnel_address[b]}"}],
  "relay": {"regions": [{"id": "demo", "providerId": "demo", "name": "Demo",
    "zones": [{"id": "demo-1", "name": "Demo 1",
      "servers": [{"hostname": "$relay_host", "ipv4": "${controller%:*}"}]}]}]}}}
EOF
echo "== test relay $relay_host on ${controller%:*}:443"
ip netns exec "$ns_c" /usr/bin/python3 -W ignore tests/support/relay/relay.py \
  --cert "$work/controller/relay.pem" --key "$work/controller/relay.key" \
  --client-ca "$work/controller/ca.pem" --listen "${controller%:*}" --port 443 --control 0 \
  --ready-file "$work/controller/relay.ready" >"$work/controller/relay.out" 2>&1 &
pids+=($!)
mkfifo "$work/controller/commands"
ip netns exec "$ns_c" /usr/bin/python3 -W ignore "$controller_dir/controller.py" \
  --listen "$controller" --cert "$work/controller/server.pem" \
  --key "$work/controller/server.key" --client-ca "$work/controller/ca.pem" \
  --scenario "$work/controller/scenario.json" <"$work/controller/commands" \
  >"$work/controller/events.jsonl" 2>"$work/controller/controller.err" &
pids+=($!)
exec 3>"$work/controller/commands"

events() { grep -c "\"event\": \"$1\"" "$work/controller/events.jsonl" || true; }
has_events() { [ "$(events "$1")" -ge "$2" ]; }
await "$wait_limit" has_events listening 1 || fail "the controller did not start"
await "$wait_limit" test -s "$work/controller/relay.ready" || fail "the relay did not start"

# corva SIDE ARGS...: the client of that node, in its namespace. Its program name is "corva",
# whatever folder the build is in.
corva() {
  local side=$1
  shift
  ip netns exec "${ns[$side]}" env PROGRAMDATA="$work/$side/programdata" \
    bash -c 'exec -a corva "$@"' corva "$bin/corva" --socket "unix://$work/$side/corvad.sock" "$@"
}

# The nodes start one after the other, so that node a takes the first identity the
# organisation hands out.
# Tunnel names are host-wide (each engine's control socket is named after its tunnel): unique per
# run, within the 15 bytes of an interface name.
declare -A tunnel=([a]="cvd$(($$ % 100000))a" [b]="cvd$(($$ % 100000))b")
# The daemons' process ids: each runs over an /etc of its own (the host DNS entry keeps its backup
# beside /etc/resolv.conf, a path `ip netns exec` does not separate).
declare -A daemon
provisioned=0
for side in a b; do
  echo "== corvad on ${ns[$side]} (${underlay[$side]}), its folders in $work/$side"
  mkdir -m 700 "$work/$side"
  for sub in programdata config state log etc; do mkdir -m 700 "$work/$side/$sub"; done
  ip netns exec "${ns[$side]}" "$private_etc" "$work/$side/etc" \
    env PROGRAMDATA="$work/$side/programdata" \
    SSL_CERT_FILE="$work/controller/ca.pem" "$bin/corvad" --controller "$controller" \
    --config-dir "$work/$side/config" --state-dir "$work/$side/state" \
    --log-dir "$work/$side/log" --socket "unix://$work/$side/corvad.sock" \
    --interface "${tunnel[$side]}" >"$work/$side/corvad.out" 2>&1 &
  pids+=($!)
  daemon[$side]=$!
  provisioned=$((provisioned + 1))
  await "$wait_limit" has_events provisioned "$provisioned" ||
    fail "corvad on node $side was not provisioned"
done

for side in a b; do
  echo "== corva join on node $side"
  corva "$side" join >"$work/$side/join.out" 2>"$work/$side/join.err" &
  join=$!
  await "$wait_limit" grep -q "Waiting for the node to join" "$work/$side/join.err" ||
    fail "corva join on node $side did not show its QR code"
  if [ "${DEMO_UNREGISTERED:-}" != "$side" ]; then
    echo "register ${serial[$side]}" >&3
  fi
  await "$wait_limit" bash -c "! kill -0 $join 2>/dev/null" || {
    kill "$join" 2>/dev/null || true
    fail "node $side did not join"
  }
  wait "$join" || fail "corva join on node $side failed"
  cat "$work/$side/join.err"
  echo
  cat "$work/$side/join.out"
  grep -q "^Joined corva " "$work/$side/join.out" || fail "corva join on node $side: no \"Joined corva\""
done

for side in a b; do
  echo "== corva up on node $side"
  corva "$side" up || fail "corva up on node $side failed"
done

# peers_named SIDE OTHER: the peer table of SIDE's `corva show` names OTHER.
peers_named() {
  local shown
  shown=$(corva "$1" show 2>&1) && grep -q "│ ${name[$2]} " <<<"$shown"
}
if ! await "$wait_limit" peers_named a b || ! await "$wait_limit" peers_named b a; then
  fail "the peer tables do not name each other"
fi

for side in a b; do
  echo "== corva list on node $side"
  list=$(corva "$side" list) || fail "corva list on node $side failed"
  echo "$list"
  # The corva is current and active: a star in each of the first two columns.
  grep -Eq "^│ +\* +│ \* +│ " <<<"$list" || fail "corva list on node $side: not current and active"
  echo "== corva show on node $side"
  corva "$side" show || fail "corva show on node $side failed"
done
echo "demo: each node's peer table names the other"

# link_type SIDE OTHER: the link type in SIDE's peer row for OTHER while the tunnel is up.
link_type() {
  corva "$1" show 2>/dev/null | sed -n "s/^│ ${name[$2]} .*│ Active (\([a-z]*\)) .*/\1/p"
}
link_direct() { [ "$(link_type "$1" "$2")" = direct ]; }
for pair in "a b" "b a"; do
  read -r side other <<<"$pair"
  await "$wait_limit" link_direct "$side" "$other" ||
    fail "the tunnel from node $side to node $other is not up on a direct path"
done
for pair in "a b" "b a"; do
  read -r side other <<<"$pair"
  echo "== ping from node $side to node $other across the tunnel (${tunnel_address[$other]})"
  ip netns exec "${ns[$side]}" ping -c 3 -i 0.2 -W 2 "${tunnel_address[$other]}" ||
    fail "no ping from node $side to node $other across the tunnel"
  echo "demo: node $side reaches node $other, linkType $(link_type "$side" "$other")"
done

# own_backup SIDE: the resolv.conf backup in that daemon's /etc is the file of its own namespace.
own_backup() {
  grep -qx "# demo node $1" "/proc/${daemon[$1]}/root/etc/resolv.conf.corvanet-backup" 2>/dev/null
}
for side in a b; do
  await "$wait_limit" own_backup "$side" ||
    fail "the resolv.conf backup of node $side is not its own file"
  echo "demo: node $side keeps its own resolv.conf backup"
done
