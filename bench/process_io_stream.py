#!/usr/bin/env python3
"""An agent's output streamed over the process I/O stream to `quorvel-peer io` on loopback.

  bench/process_io_stream.py BUILD_FOLDER BYTES

A test host with its peer service on 127.0.0.1 and a paired device with every permission;
the fake agent waits for one input line, then writes BYTES to its standard output (the
throughput run), or writes its monotonic clock reading every 10 ms (the latency run: the
time from the agent's write to this script's read of the peer's standard output, with one
spinning process per CPU running meanwhile: chunk_latency.py). Prints
io_stream_mb_per_s (from the start of `quorvel-peer io`: its handshake and the attachment
inside), io_stream_steady_mb_per_s (from the first output byte read to the last),
io_stream_bytes_lost, io_chunk_latency_p50_ms, io_chunk_latency_p99_ms, the load average
during the latency run (io_latency_loadavg), how many processes spun (io_latency_spinners)
and the host's resident memory with its peer service started and nothing connected
(host_idle_rss_kb).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from chunk_latency import WRITER_COMMAND, busy_machine, read_latency

build, total = sys.argv[1], int(sys.argv[2])
peer_binary = os.path.join(build, "tools/quorvel-peer/quorvel-peer")
host_binary = os.path.join(build, "tools/quorvel-test-host/quorvel-test-host")
work = tempfile.mkdtemp(prefix="quorvel-io-bench-")
bin_dir, home = os.path.join(work, "bin"), os.path.join(work, "home")
os.makedirs(bin_dir)
os.makedirs(home)
os.makedirs(os.path.join(work, "run"))

# One fake tool whose behaviour is chosen by a file: the host starts agents with its own
# environment only.
mode_file = os.path.join(work, "mode")
with open(os.path.join(bin_dir, "codex"), "w") as tool:
    tool.write(f"""#!/bin/sh
if [ "$1" = --version ]; then echo 'codex-cli 0.165.0'; exit 0; fi
read go
if [ "$(cat {mode_file})" = throughput ]; then exec head -c {total} /dev/zero; fi
{WRITER_COMMAND}
""")
os.chmod(os.path.join(bin_dir, "codex"), 0o755)

host = subprocess.Popen([host_binary, "--data", os.path.join(work, "data")], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True,
                        env={"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home})
next_id = 0


def call(cmd, args=None):
    global next_id
    next_id += 1
    host.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args or {}}) + "\n")
    host.stdin.flush()
    while True:
        line = json.loads(host.stdout.readline())
        if line.get("id") == next_id:
            if "error" in line:
                sys.exit(f"{cmd}: {line['error']}")
            return line["ok"]


network = call("start_network", {"keyFile": os.path.join(work, "host.key"), "relaysEnabled": False})
port = next(a for a in network["boundAddresses"] if a.startswith("0.0.0.0:")).split(":")[1]


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# Idle: the peer service started, nothing paired or connected yet; a moment for its
# start-up work (the network monitor's first snapshot, the DNS client) to settle.
time.sleep(1)
host_idle_rss_kb = resident_kb(host.pid)
device_key = os.path.join(work, "device.key")
device = subprocess.run([peer_binary, "--key", device_key, "id"], capture_output=True, text=True,
                        check=True).stdout.strip()
window = call("start_pairing")
request = call("submit_pair", {"token": window["token"], "deviceId": device, "name": "bench"})
call("approve_pairing", {"requestId": request["request_id"],
                         "permissions": ["approval", "session", "task", "view"]})


def start_agent(mode, operation):
    with open(mode_file, "w") as f:
        f.write(mode)
    process = call("start_process", {"deviceId": device, "operationId": operation, "agentId": "codex",
                                     "cwd": os.path.join(work, "run")})
    return [peer_binary, "--key", device_key, "--host", network["endpointId"], "--addr",
            "127.0.0.1:" + port, "io", process["process_id"], process["generation"],
            "--events", os.path.join(work, operation + ".events")]


# Throughput: from the attachment to the exit frame, all of the output read.
command = start_agent("throughput", "throughput")
started = time.monotonic()
peer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
peer.stdin.write(b"go\n")
# One read into one buffer per pipe read, like `cat > /dev/null` on the anchor's side: a
# reader that allocates per read would measure this script more than the stream.
buffer = memoryview(bytearray(1 << 20))
received = 0
first_read_at = None
first_read = 0
while count := peer.stdout.readinto(buffer):
    if first_read_at is None:
        first_read_at, first_read = time.monotonic(), count
    received += count
last_read_at = time.monotonic()
peer.wait()
elapsed = time.monotonic() - started
# The host keeps a bounded replay and does not hold the agent back: what the stream could
# not carry in time is reported lost, so the rate counts the bytes that arrived.
print(f"io_stream_mb_per_s={received / elapsed / 1e6:.1f}")
if first_read_at is not None and last_read_at > first_read_at:
    print(f"io_stream_steady_mb_per_s={(received - first_read) / (last_read_at - first_read_at) / 1e6:.1f}")
print(f"io_stream_bytes_lost={total - received}")

# Latency: each line carries the agent's clock at its write, read with the machine busy.
with busy_machine() as spinners:
    command = start_agent("latency", "latency")
    peer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    peer.stdin.write(b"go\n")
    peer.stdin.flush()
    read_latency(peer.stdout, "io_chunk_latency")
    peer.wait()
print(f"io_latency_spinners={spinners}")
print(f"host_idle_rss_kb={host_idle_rss_kb}")
host.stdin.close()
host.wait()
subprocess.run(["rm", "-rf", work])
