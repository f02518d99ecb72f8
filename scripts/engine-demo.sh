#!/usr/bin/env bash
# The engine demo (demo.sh is the node demo): two WireGuard engines (build/bin/wglab), each in a
# network namespace of its own, the namespaces joined by a veth pair. Both are configured over
# their UAPI sockets with the control client (build/bin/wgctl): fresh keys, listen ports, one
# peer each with its allowed address and endpoint. Then a ping crosses the tunnel, and the peers'
# handshake times and transfer counters are read back over the UAPI. Needs root; removes
# everything it created.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (network namespaces and TUN devices)" >&2
  exit 1
fi

scripts/setup.sh
scripts/build.sh
bin="${BUILD_DIR:-build}/bin"

# Documentation ranges, inside namespaces of our own: the underlay on the veth pair, the
# tunnel addresses on the engines' TUN devices.
underlay_a=192.0.2.1 underlay_b=192.0.2.2
tunnel_a=198.51.100.1 tunnel_b=198.51.100.2
port_a=51820 port_b=51821

ns_a="cv-demo-a-$$"
ns_b="cv-demo-b-$$"
work=$(mktemp -d /tmp/cv-demo.XXXXXX)
pids=()

cleanup() {
  local status=$? pid log
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for log in "$work"/wglab-*.log; do
      [ -f "$log" ] && { echo "== $log" >&2; cat "$log" >&2; }
    done
  fi
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add veth-a netns "$ns_a" type veth peer name veth-b netns "$ns_b"
ip -n "$ns_a" addr add "$underlay_a/24" dev veth-a
ip -n "$ns_b" addr add "$underlay_b/24" dev veth-b
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set veth-a up
ip -n "$ns_b" link set veth-b up

# start_engine NAMESPACE SIDE: wglab on TUN device wg-SIDE, its socket in $work/SIDE.
start_engine() {
  local ns=$1 side=$2
  ip netns exec "$ns" "$bin/wglab" --tun "wg-$side" --uapi "$work/$side/wg-$side.sock" \
    >"$work/wglab-$side.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -S "$work/$side/wg-$side.sock" ] && return 0
    sleep 0.05
  done
  echo "demo: wglab $side did not start:" >&2
  cat "$work/wglab-$side.log" >&2
  return 1
}
start_engine "$ns_a" a
start_engine "$ns_b" b

(umask 077 && "$bin/wgctl" genkey >"$work/a.key" && "$bin/wgctl" genkey >"$work/b.key")
pub_a=$("$bin/wgctl" pubkey <"$work/a.key")
pub_b=$("$bin/wgctl" pubkey <"$work/b.key")

"$bin/wgctl" --uapi-dir "$work/a" set wg-a private-key "$work/a.key" listen-port "$port_a" \
  peer "$pub_b" endpoint "$underlay_b:$port_b" allowed-ips "$tunnel_b/32"
"$bin/wgctl" --uapi-dir "$work/b" set wg-b private-key "$work/b.key" listen-port "$port_b" \
  peer "$pub_a" endpoint "$underlay_a:$port_a" allowed-ips "$tunnel_a/32"

ip -n "$ns_a" addr add "$tunnel_a/24" dev wg-a
ip -n "$ns_b" addr add "$tunnel_b/24" dev wg-b
ip -n "$ns_a" link set wg-a up
ip -n "$ns_b" link set wg-b up

echo "== ping $tunnel_b from $ns_a through the tunnel"
ip netns exec "$ns_a" ping -c 5 -i 0.2 -W 2 "$tunnel_b"

echo "== engine a, read over its UAPI"
"$bin/wgctl" --uapi-dir "$work/a" show wg-a
echo "== engine b, read over its UAPI"
"$bin/wgctl" --uapi-dir "$work/b" show wg-b
echo "demo: the ping crossed the tunnel"
