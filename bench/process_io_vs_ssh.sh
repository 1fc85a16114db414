#!/usr/bin/env bash
# An agent's output over the process I/O stream to `quorvel-peer io` beside an OpenSSH
# stream (ssh -T to a private sshd on 127.0.0.1), and the added latency of one small output
# chunk beside the same chunks carried by ssh, in interleaved pairs (ours, ssh, ours, ...)
# with the median of the pairs' ratios; the idle host's memory beside the idle sshd's.
#   bench/process_io_vs_ssh.sh BUILD_FOLDER
# BENCH_BYTES=N: stream size (default 1 GiB); BENCH_PAIRS=N (default 5); BENCH_SERVER_CPUS
# and BENCH_CLIENT_CPUS: the taskset CPU lists of the serving side (the host or sshd, with
# the agent) and of the reading side (quorvel-peer or ssh), by default two CPUs each.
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

# The last four of the CPUs this script may run on (under taskset, say, they are not the
# machine's last four).
mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
if [[ ${#cpus[@]} -ge 4 ]]; then
  n=${#cpus[@]}
  export BENCH_SERVER_CPUS=${BENCH_SERVER_CPUS:-${cpus[n - 4]},${cpus[n - 3]}}
  export BENCH_CLIENT_CPUS=${BENCH_CLIENT_CPUS:-${cpus[n - 2]},${cpus[n - 1]}}
fi
sshd_cpus=${BENCH_SERVER_CPUS:-}
echo "serving side on CPUs ${BENCH_SERVER_CPUS:-any}, reading side on CPUs ${BENCH_CLIENT_CPUS:-any}"
ssh_anchor_start
"$(dirname "$0")/process_io_stream.py" "$build" "$bytes" "$sshd_pid" \
  ssh "${ssh_opts[@]}" "$(id -un)@127.0.0.1"
ssh_anchor_stop
