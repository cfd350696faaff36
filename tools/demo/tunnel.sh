#!/usr/bin/env bash
# Demo of the tunnel helper. As root: a local wireguard-go peer in network namespaces
# (tunnel/tests/peer_env.sh), then "hello", "up", "status" and "down" against it.
# Otherwise: --version and a hello/status exchange only, since the peer needs namespaces.
set -euo pipefail
cd "$(dirname "$0")/../.."
helper=${TUNNEL_HELPER:-build/tunnel/tunnel}
[ -x "$helper" ] || {
  echo "tunnel: $helper is not built (run make build)" >&2
  exit 1
}

echo "\$ tunnel --version"
"$helper" --version

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the local WireGuard peer needs network namespaces, so this demo stops after"
  echo "a hello/status exchange (run as root for the full bring-up)."
  printf '%s\n' '{"id":1,"op":"hello"}' '{"id":2,"op":"status"}' | "$helper"
  exit 0
fi

scratch=$(mktemp -d /tmp/tunnel-demo.XXXXXX)
cleanup() {
  bash tunnel/tests/peer_env.sh down "$scratch" || true
  rm -rf "$scratch"
}
trap cleanup EXIT
bash tunnel/tests/peer_env.sh up "$scratch"
# shellcheck disable=SC1091
. "$scratch/env"
echo "peer: wireguard-go in namespace $PEER_NS at $PEER_ENDPOINT; helper runs in $TUNNEL_NS"

up=$(printf '{"id":2,"op":"up","name":"demo","privateKey":"%s","peerPublicKey":"%s","endpoint":"%s","address":"%s","dns":"%s","waitMs":5000}' \
  "$TUNNEL_PRIVATE_KEY" "$PEER_PUBLIC_KEY" "$PEER_ENDPOINT" "$TUNNEL_ADDRESS" "$TUNNEL_DNS")
# Requests go one at a time, each after the previous reply, as a host would send them.
coproc helper_proc { ip netns exec "$TUNNEL_NS" "$helper"; }
ask() {
  local shown=$1 line=$2 reply
  echo "> $shown"
  echo "$line" >&"${helper_proc[1]}"
  read -r -t 15 reply <&"${helper_proc[0]}"
  echo "< $reply"
  last_reply=$reply
}
ask '{"id":1,"op":"hello"}' '{"id":1,"op":"hello"}'
ask '{"id":2,"op":"up","name":"demo",...keys and addresses...}' "$up"
port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["status"]["port"])' "$last_reply")
echo "\$ curl --socks5-hostname 127.0.0.1:$port http://peer.test:8080/index.txt   (inside the tunnel's namespace)"
ip netns exec "$TUNNEL_NS" curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$port" http://peer.test:8080/index.txt | head -c 300
echo
ask '{"id":3,"op":"status"}' '{"id":3,"op":"status"}'
ask '{"id":4,"op":"down","name":"demo"}' '{"id":4,"op":"down","name":"demo"}'
# End of input closes every tunnel and ends the helper.
eval "exec ${helper_proc[1]}>&-"
wait "$helper_proc_PID" || true
echo "peer view after down:"
ip netns exec "$PEER_NS" wg show "$WG_IF" | sed -n '/peer:/,$p' | grep -v 'public key'
