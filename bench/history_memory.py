#!/usr/bin/env python3
"""The test host's peak resident memory (VmHWM) while a view-only device reads agent
history through `quorvel-peer rpc GetThreadMessages`, beside the same host idle.

  bench/history_memory.py BUILD_FOLDER

Cases, each on a fresh host:
  - a zstd session of 1 GiB of ordinary codex user-message lines, asked once;
  - a smaller zstd session (256 MiB of such lines), asked by one device 6 times at once;
  - a plain claude session holding one line of 300 MiB, asked once.
For each: the idle host's VmHWM, the peak once the reads ended, the answers' sizes (each
within the 899,999-byte budget; "timeout" where the device gave up after 30 seconds) and
the seconds until the host was idle again.

Environment: BENCH_HISTORY_GIB scales the first case (default 1).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
peer_binary = os.path.join(build, "tools/quorvel-peer/quorvel-peer")
host_binary = os.path.join(build, "tools/quorvel-test-host/quorvel-test-host")
work = tempfile.mkdtemp(prefix="quorvel-history-bench-")
MiB = 1 << 20

CODEX_LINE = json.dumps({
    "timestamp": "2025-01-01T00:00:00.000Z", "type": "response_item",
    "payload": {"type": "message", "role": "user",
                "content": [{"type": "input_text", "text": "Please fix the failing test."}]}},
    separators=(",", ":")) + "\n"


def write_zstd_session(path, total_bytes):
    """`total_bytes` of codex user-message lines, compressed by the zstd tool."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = CODEX_LINE * (MiB // len(CODEX_LINE))
    with open(path, "wb") as out:
        zstd = subprocess.Popen(["zstd", "-q", "-c"], stdin=subprocess.PIPE, stdout=out)
        written = 0
        while written < total_bytes:
            zstd.stdin.write(block.encode())
            written += len(block)
        zstd.stdin.close()
        zstd.wait()
    return written


def write_long_line(path, line_bytes):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    head = b'{"type":"user","timestamp":"2025-01-01T00:00:00Z","message":{"content":"'
    tail = b'"}}\n'
    with open(path, "wb") as out:
        out.write(head)
        chunk = b"a" * MiB
        left = line_bytes - len(head) - len(tail) + 1
        while left > 0:
            out.write(chunk[:min(left, len(chunk))])
            left -= min(left, len(chunk))
        out.write(tail)


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Host:
    """A test host with its peer service on 127.0.0.1 and one device holding "view"."""

    def __init__(self, name):
        self.work = os.path.join(work, name)
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.process = subprocess.Popen(
            [host_binary, "--data", os.path.join(self.work, "data")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env={"PATH": "/usr/bin:/bin", "HOME": self.home})
        self.next_id = 0
        network = self.call("start_network", {"keyFile": os.path.join(self.work, "host.key"),
                                               "relaysEnabled": False})
        port = next(a for a in network["boundAddresses"] if a.startswith("0.0.0.0:")).split(":")[1]
        key = os.path.join(self.work, "device.key")
        device = subprocess.run([peer_binary, "--key", key, "id"], capture_output=True, text=True,
                                check=True).stdout.strip()
        window = self.call("start_pairing")
        request = self.call("submit_pair", {"token": window["token"], "deviceId": device,
                                            "name": "viewer"})
        self.call("approve_pairing", {"requestId": request["request_id"], "permissions": ["view"]})
        self.peer = [peer_binary, "--key", key, "--host", network["endpointId"],
                     "--addr", "127.0.0.1:" + port]

    def call(self, cmd, args=None):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        while True:
            line = json.loads(self.process.stdout.readline())
            if line.get("id") == self.next_id:
                if "error" in line:
                    sys.exit(f"{cmd}: {line['error']}")
                return line["ok"]

    def thread_messages(self, agent, thread, times):
        body = json.dumps({"agent_id": agent, "thread_id": thread})
        runs = [subprocess.Popen(self.peer + ["rpc", "GetThreadMessages", body, "--timeout-ms", "600000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(times)]
        sizes = []
        for run in runs:
            out, err = run.communicate()
            if run.returncode != 0:
                # The device gives up after 30 seconds, the host's longest deadline; the read
                # goes on in the host all the same.
                failure = json.loads(out) if out.strip().startswith(b"{") else {}
                if failure.get("code") not in ("timeout", "outcome_unknown"):
                    sys.exit(f"GetThreadMessages failed: {out[:300]!r} {err[:300]!r}")
                sizes.append(failure["code"])
                continue
            sizes.append(len(out.strip()))
        self.wait_until_idle()
        return sizes

    def wait_until_idle(self):
        """Until the host used no CPU time for a second (its reads ended)."""
        last = None
        while True:
            with open(f"/proc/{self.process.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            used = int(fields[11]) + int(fields[12])
            if used == last:
                return
            last = used
            time.sleep(1)

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def measure(name, prepare, agent, thread, times):
    host = Host(name)
    described = prepare(host.home)
    idle = peak_kb(host.process.pid)
    started = time.monotonic()
    sizes = host.thread_messages(agent, thread, times)
    seconds = time.monotonic() - started
    peak = peak_kb(host.process.pid)
    host.stop()
    print(f"{name}: {described}; idle peak {idle / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB, "
          f"answers {sizes} bytes (budget 899,999), {seconds:.1f} s")


def big_session(home):
    path = os.path.join(home, ".codex/sessions/rollout-big.jsonl.zst")
    total = write_zstd_session(path, int(float(os.environ.get("BENCH_HISTORY_GIB", "1")) * (1 << 30)))
    return f"{os.path.getsize(path):,}-byte zstd file of {total / MiB:,.0f} MiB of lines, asked once"


def shared_session(home):
    path = os.path.join(home, ".codex/sessions/rollout-shared.jsonl.zst")
    total = write_zstd_session(path, 256 * MiB)
    return f"{os.path.getsize(path):,}-byte zstd file of {total / MiB:,.0f} MiB of lines, asked 6 times at once"


def long_line(home):
    path = os.path.join(home, ".claude/projects/p/long.jsonl")
    write_long_line(path, 300 * MiB)
    return f"plain file of one {os.path.getsize(path) / MiB:,.0f}-MiB line, asked once"


try:
    measure("compressed 1 GiB", big_session, "codex", "big", 1)
    measure("compressed, 6 at once", shared_session, "codex", "shared", 6)
    measure("one long line", long_line, "claude", "long", 1)
finally:
    shutil.rmtree(work, ignore_errors=True)
