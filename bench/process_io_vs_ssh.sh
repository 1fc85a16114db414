#!/usr/bin/env bash
# An agent's output over the process I/O stream to `quorvel-peer io`, beside an OpenSSH
# stream (ssh -T to a private sshd on 127.0.0.1) measured in the same run, and the added
# latency of one small output chunk.
#   bench/process_io_vs_ssh.sh BUILD_FOLDER     (BENCH_BYTES=N: output size, default 1 GiB)
set -euo pipefail
build=$1
bytes=${BENCH_BYTES:-$((1024 * 1024 * 1024))}
work=$(mktemp -d)
cleanup() {
  [[ -n "${sshd_pid:-}" ]] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
rate() { python3 -c "import sys; print('%.1f' % ($1 / ($3 - $2) / 1e6))"; }
source "$(dirname "$0")/ssh_anchor.sh"

"$(dirname "$0")/process_io_stream.py" "$build" "$bytes" | tee "$work/io.txt"
ssh_anchor_start
ssh_rate=$(ssh_stream_rate "$bytes")
ssh_anchor_stop
echo "ssh_stream_mb_per_s=$ssh_rate"

io_rate=$(sed -n 's/^io_stream_mb_per_s=//p' "$work/io.txt")
p50=$(sed -n 's/^io_chunk_latency_p50_ms=//p' "$work/io.txt")
p99=$(sed -n 's/^io_chunk_latency_p99_ms=//p' "$work/io.txt")
lost=$(sed -n 's/^io_stream_bytes_lost=//p' "$work/io.txt")
python3 - "$io_rate" "$ssh_rate" "$p50" "$p99" "$lost" <<'PY'
import sys
io, ssh, p50, p99, lost = map(float, sys.argv[1:])
print(f"process I/O stream {io:8.1f} MB/s   {io / ssh:5.2f} x OpenSSH ({ssh:.1f} MB/s; aim: at least 1 x)"
      f"   {lost / 2**20:.0f} MiB not carried in time (bounded replay)")
print(f"one output chunk   p50 {p50:.3f} ms   p99 {p99:.3f} ms   (aim: p50 under 1 ms)")
PY
