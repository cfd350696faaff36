#!/usr/bin/env bash
# A real WireGuard peer for tests and the demo, in network namespaces of its own.
#
#   namespace $TUNNEL_NS                       namespace $PEER_NS
#   +---------------------------+              +--------------------------------------+
#   | tunnel (run by the test)  |   veth pair  | wireguard-go on $WG_IF, UDP 51820    |
#   | $TUNNEL_VETH 10.200.0.2/24|--------------|$PEER_VETH 10.200.0.1/24              |
#   |        fd00:200::2/64     |              |        fd00:200::1/64                |
#   | lo                        |              | $WG_IF 10.64.0.1/24, peer 10.64.0.2  |
#   +---------------------------+              | dnsmasq on 10.64.0.1:53               |
#                                              | HTTP on 10.64.0.1:8080 ($HTTP_ROOT)   |
#                                              +--------------------------------------+
#
# Usage (as root):
#   peer_env.sh up DIR     build both namespaces; writes DIR/env (shell variables below)
#   peer_env.sh down DIR   stop every process in both namespaces and delete them
# DIR is the caller's own scratch folder (mktemp -d); names are unique per DIR, so runs may
# overlap. Always pair "up" with "down" (trap ... EXIT), also when "up" failed halfway.
#
# DIR/env defines: TUNNEL_NS PEER_NS WG_IF PEER_ENDPOINT PEER_ENDPOINT6 PEER_PUBLIC_KEY
# TUNNEL_PRIVATE_KEY TUNNEL_PUBLIC_KEY TUNNEL_ADDRESS TUNNEL_DNS PEER_TUNNEL_IP HTTP_PORT
# HTTP_ROOT (the keys in base64, as an "up" request takes them).
# dnsmasq answers peer.test with 10.64.0.1 and one.one.one.one with 1.1.1.1; other names
# fail (no upstream); every query is logged to DIR/dnsmasq.log. Run the helper with:
#   ip netns exec "$TUNNEL_NS" build/tunnel/tunnel
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] && [ -d "$dir" ] || {
  echo "usage: $0 up|down DIR" >&2
  exit 2
}

down() {
  [ -f "$dir/env" ] || return 0
  # shellcheck disable=SC1091
  . "$dir/env"
  for ns in "$TUNNEL_NS" "$PEER_NS"; do
    if ip netns list | grep -qw "$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
      sleep 0.2
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -f "/var/run/wireguard/$WG_IF.sock"
}

up() {
  local id
  id=$(printf '%06x' $(((($$ & 0xffff) << 8 | RANDOM & 0xff) & 0xffffff)))
  while ip netns list | grep -qw "wgt$id"; do id=$(printf '%06x' $((RANDOM << 8 | RANDOM & 0xff))); done
  cat >"$dir/env" <<ENV
TUNNEL_NS=wgt$id
PEER_NS=wgp$id
TUNNEL_VETH=vt$id
PEER_VETH=vp$id
WG_IF=wg$id
PEER_ENDPOINT=10.200.0.1:51820
PEER_ENDPOINT6=[fd00:200::1]:51820
PEER_TUNNEL_IP=10.64.0.1
TUNNEL_ADDRESS=10.64.0.2/32
TUNNEL_DNS=10.64.0.1
HTTP_PORT=8080
HTTP_ROOT=$dir/www
ENV
  # shellcheck disable=SC1091
  . "$dir/env"
  local peer_key tunnel_key
  peer_key=$(wg genkey)
  tunnel_key=$(wg genkey)
  umask 077
  echo "$peer_key" >"$dir/peer.key"
  {
    echo "PEER_PUBLIC_KEY=$(echo "$peer_key" | wg pubkey)"
    echo "TUNNEL_PRIVATE_KEY=$tunnel_key"
    echo "TUNNEL_PUBLIC_KEY=$(echo "$tunnel_key" | wg pubkey)"
  } >>"$dir/env"
  . "$dir/env"

  ip netns add "$TUNNEL_NS"
  ip netns add "$PEER_NS"
  ip link add "$TUNNEL_VETH" type veth peer name "$PEER_VETH"
  ip link set "$TUNNEL_VETH" netns "$TUNNEL_NS"
  ip link set "$PEER_VETH" netns "$PEER_NS"
  ip -n "$TUNNEL_NS" addr add 10.200.0.2/24 dev "$TUNNEL_VETH"
  ip -n "$PEER_NS" addr add 10.200.0.1/24 dev "$PEER_VETH"
  ip -n "$TUNNEL_NS" addr add fd00:200::2/64 dev "$TUNNEL_VETH" nodad
  ip -n "$PEER_NS" addr add fd00:200::1/64 dev "$PEER_VETH" nodad
  for ns in "$TUNNEL_NS" "$PEER_NS"; do ip -n "$ns" link set lo up; done
  ip -n "$TUNNEL_NS" link set "$TUNNEL_VETH" up
  ip -n "$PEER_NS" link set "$PEER_VETH" up

  ip netns exec "$PEER_NS" wireguard-go -f "$WG_IF" >"$dir/wireguard-go.log" 2>&1 &
  for _ in $(seq 100); do
    [ -S "/var/run/wireguard/$WG_IF.sock" ] && break
    sleep 0.05
  done
  [ -S "/var/run/wireguard/$WG_IF.sock" ] || {
    echo "peer_env: wireguard-go did not start (see $dir/wireguard-go.log)" >&2
    exit 1
  }
  ip netns exec "$PEER_NS" wg set "$WG_IF" private-key "$dir/peer.key" listen-port 51820 \
    peer "$TUNNEL_PUBLIC_KEY" allowed-ips 10.64.0.2/32
  ip -n "$PEER_NS" addr add 10.64.0.1/24 dev "$WG_IF"
  ip -n "$PEER_NS" link set "$WG_IF" up

  ip netns exec "$PEER_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv \
    --no-hosts --bind-interfaces --listen-address=10.64.0.1 --except-interface=lo \
    --address=/peer.test/10.64.0.1 --address=/one.one.one.one/1.1.1.1 \
    --log-queries --pid-file="$dir/dnsmasq.pid" --log-facility="$dir/dnsmasq.log" &
  mkdir -p "$HTTP_ROOT"
  echo "hello from the peer" >"$HTTP_ROOT/index.txt"
  ip netns exec "$PEER_NS" python3 -m http.server "$HTTP_PORT" --bind 10.64.0.1 \
    --directory "$HTTP_ROOT" >"$dir/http.log" 2>&1 &
  for _ in $(seq 100); do
    ip netns exec "$PEER_NS" bash -c "echo >/dev/tcp/10.64.0.1/$HTTP_PORT" 2>/dev/null && break
    sleep 0.05
  done
}

case "$cmd" in
  up) up ;;
  down) down ;;
  *)
    echo "usage: $0 up|down DIR" >&2
    exit 2
    ;;
esac
