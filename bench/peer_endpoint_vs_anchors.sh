#!/usr/bin/env bash
# The peer endpoint's handshake time and one stream's throughput on loopback, beside two
# anchors measured in the same run: an OpenSSH stream (ssh -T to a private sshd on
# 127.0.0.1 with throw-away keys) and a TLS 1.3 stream over TCP (openssl s_server/s_client).
#   bench/peer_endpoint_vs_anchors.sh BUILD_FOLDER     (BENCH_BYTES=N: stream size, default 1 GiB)
set -euo pipefail
build=$1
bytes=${BENCH_BYTES:-$((1024 * 1024 * 1024))}
work=$(mktemp -d)
cleanup() {
  [[ -n "${sshd_pid:-}" ]] && kill "$sshd_pid" 2>/dev/null || true
  [[ -n "${tls_pid:-}" ]] && kill "$tls_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
source "$(dirname "$0")/ssh_anchor.sh"
rate() { python3 -c "import sys; print('%.1f' % ($1 / ($3 - $2) / 1e6))"; }

echo "== peer endpoint (QUIC, loopback) =="
"$build/bench/peer_endpoint_quic" 200 "$bytes" | tee "$work/quic.txt"
quic_rate=$(sed -n 's/^quic_stream_mb_per_s=//p' "$work/quic.txt")
quic_handshake=$(sed -n 's/^quic_handshake_median_ms=//p' "$work/quic.txt")

echo "== anchor: OpenSSH stream (ssh -T to a private sshd on 127.0.0.1) =="
ssh_anchor_start
start=$(now)
ssh "${ssh_opts[@]}" "$(id -un)@127.0.0.1" 'true'
ssh_connect_ms=$(python3 -c "print('%.1f' % (($(now) - $start) * 1000))")
read -r ssh_rate ssh_steady <<<"$(ssh_stream_rates "$bytes")"
echo "ssh_connect_ms=$ssh_connect_ms"
echo "ssh_stream_mb_per_s=$ssh_rate"
echo "ssh_stream_steady_mb_per_s=$ssh_steady"
ssh_anchor_stop

echo "== anchor: TLS 1.3 stream over TCP (openssl s_server / s_client) =="
openssl req -x509 -newkey ed25519 -nodes -subj /CN=localhost -days 1 \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
tls_port=$(free_port)
# s_server ends a connection when its own standard input ends: give it a FIFO that this
# script holds open for writing.
mkfifo "$work/tls_in"
exec 4<>"$work/tls_in"
openssl s_server -quiet -naccept 1 -tls1_3 -accept "127.0.0.1:$tls_port" \
  -cert "$work/tls.crt" -key "$work/tls.key" <&4 >/dev/null 2>"$work/s_server.log" &
tls_pid=$!
for _ in $(seq 50); do ss -ltn "sport = :$tls_port" | grep -q LISTEN && break; sleep 0.1; done
start=$(now)
head -c "$bytes" /dev/zero | openssl s_client -quiet -no_ign_eof -tls1_3 -connect "127.0.0.1:$tls_port" \
  >/dev/null 2>"$work/s_client.log"
# Timed until the server has read everything and ended (-naccept 1).
wait "$tls_pid" 2>/dev/null || true; tls_pid=
tls_rate=$(rate "$bytes" "$start" "$(now)")
exec 4>&-
echo "tls_tcp_stream_mb_per_s=$tls_rate"

echo "== summary =="
python3 - "$quic_rate" "$ssh_steady" "$ssh_rate" "$tls_rate" "$quic_handshake" "$ssh_connect_ms" <<'PY'
import sys
quic, ssh, ssh_wall, tls, hs, ssh_connect = map(float, sys.argv[1:])
print(f"QUIC stream      {quic:8.1f} MB/s   {quic / ssh:5.2f} x steady OpenSSH ({ssh:.1f} MB/s; aim: at least 1.5 x)"
      f"   {quic / tls:5.2f} x TLS/TCP ({tls:.1f} MB/s)")
print(f"                 (OpenSSH from its start: {ssh_wall:.1f} MB/s, {quic / ssh_wall:.2f} x)")
print(f"QUIC handshake   {hs:8.3f} ms     (a new ssh connection here: {ssh_connect:.1f} ms; aim: under 5 ms)")
PY
