#!/usr/bin/env bash
# An agent's output over the process I/O stream to `quorvel-peer io`, beside an OpenSSH
# stream (ssh -T to a private sshd on 127.0.0.1) measured in the same run, both timed from
# their first byte (steady) and from their start (wall); the added latency of one small
# output chunk beside the same chunks carried by ssh; the idle host's memory beside the idle
# sshd's.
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
sshd_rss=$(sshd_idle_rss_kb)
read -r ssh_wall ssh_steady <<<"$(ssh_stream_rates "$bytes")"
"$(dirname "$0")/chunk_latency.py" ssh_chunk_latency ssh "${ssh_opts[@]}" "$(id -un)@127.0.0.1" \
  | tee "$work/ssh.txt"
ssh_anchor_stop
echo "ssh_stream_mb_per_s=$ssh_wall"
echo "ssh_stream_steady_mb_per_s=$ssh_steady"
echo "sshd_idle_rss_kb=$sshd_rss"

field() { sed -n "s/^$1=//p" "$work/io.txt" "$work/ssh.txt"; }
python3 - "$(field io_stream_steady_mb_per_s)" "$ssh_steady" "$(field io_stream_mb_per_s)" "$ssh_wall" \
  "$(field io_chunk_latency_p50_ms)" "$(field io_chunk_latency_p99_ms)" "$(field io_stream_bytes_lost)" \
  "$(field io_chunk_latency_loadavg)" "$(field host_idle_rss_kb)" "$sshd_rss" "$(field io_latency_spinners)" \
  "$(field ssh_chunk_latency_p50_ms)" "$(field ssh_chunk_latency_p99_ms)" <<'PY'
import sys
io, ssh, io_wall, ssh_wall, p50, p99, lost, load, host_kb, sshd_kb, spinners, ssh_p50, ssh_p99 = \
    map(float, sys.argv[1:])
print(f"process I/O stream {io:8.1f} MB/s   {io / ssh:5.2f} x steady OpenSSH ({ssh:.1f} MB/s; aim: at least 1 x)"
      f"   {lost / 2**20:.0f} MiB not carried in time (bounded replay)")
print(f"  from the start   {io_wall:8.1f} MB/s   {io_wall / ssh_wall:5.2f} x OpenSSH from its start ({ssh_wall:.1f} MB/s)")
print(f"one output chunk   p50 {p50:.3f} ms   p99 {p99:.3f} ms   (aim: p50 under 1 ms, p99 under 3 ms;"
      f" busy: {spinners:.0f} spinning processes, load average {load:.1f})")
print(f"  through OpenSSH  p50 {ssh_p50:.3f} ms   p99 {ssh_p99:.3f} ms   (the same lines, the machine as busy)")
print(f"idle host memory   {host_kb / 1024:8.1f} MiB   {host_kb / sshd_kb:5.2f} x an idle sshd ({sshd_kb / 1024:.1f} MiB;"
      f" aim: at most 1.7 x)")
PY
