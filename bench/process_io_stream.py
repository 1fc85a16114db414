#!/usr/bin/env python3
"""An agent's output over the process I/O stream to `quorvel-peer io` on loopback, in
interleaved pairs with the same work carried by OpenSSH.

  bench/process_io_stream.py BUILD_FOLDER BYTES SSHD_PID SSH_COMMAND...

A test host with its peer service on 127.0.0.1 and a paired device with every permission.
Each pair runs ours, then ssh (SSH_COMMAND, an `ssh ... user@host` to a private sshd):
  - stream pairs: the agent (or `cat` behind sshd) takes BYTES, timed at the reader from its
    first byte to its last (steady) and from its start;
  - latency pairs: a writer prints its monotonic clock every 10 ms (chunk_latency.py) as the
    agent, or as ssh's remote command, and the reader takes each line's delay, with one
    spinning process per CPU running meanwhile.
The machine is noisy: only ratios from the same pair hold, so each pair's ratio is printed
and then their medians. Beside them, the CPU time the host and the peer spent per MiB and
per chunk, and the host's context switches per chunk. Last, the idle host's resident
memory beside the idle sshd's.

Environment: BENCH_PAIRS (default 5); BENCH_BASE=BUILD_FOLDER: a second host and peer from
that build run in every pair as well (ours and base, each first in every other round, then
ssh), and the ratios ours/base follow; BENCH_PROFILE=1 also counts the host's system calls per
chunk with `perf stat` during each latency run of ours (futex, timerfd_settime, epoll_wait, or
the comma-separated BENCH_PROFILE_CALLS);
BENCH_PERF_RECORD=FILE records the host's call graphs (perf record -g) during each latency run
of ours, to FILE.1, FILE.2, ... (BENCH_PERF_TOOL="trace -s", say, runs another perf tool); BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (CPU lists for
taskset): the host and sshd (with what each starts) run on the first, quorvel-peer, ssh and
this reader on the second, the same for both sides of every pair; when both are given, the
spinning processes (one per CPU of either list) run on those CPUs only.
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

from chunk_latency import SAMPLES, WRITER_COMMAND, busy_machine, latencies

build, total, sshd_pid, ssh_command = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
base_build = os.environ.get("BENCH_BASE", "")
pairs = int(os.environ.get("BENCH_PAIRS", "5"))
server_cpus = os.environ.get("BENCH_SERVER_CPUS", "")
client_cpus = os.environ.get("BENCH_CLIENT_CPUS", "")


def cpu_set(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def on_server(command):
    return (["taskset", "-c", server_cpus] if server_cpus else []) + command


def on_client(command):
    return (["taskset", "-c", client_cpus] if client_cpus else []) + command


if client_cpus:
    os.sched_setaffinity(0, cpu_set(client_cpus))

work = tempfile.mkdtemp(prefix="quorvel-io-bench-")


class Host:
    """A test host from one build with its peer service on 127.0.0.1, a paired device with
    every permission, and the fake agent tool it starts."""

    def __init__(self, build, name):
        self.peer_binary = os.path.join(build, "tools/quorvel-peer/quorvel-peer")
        host_binary = os.path.join(build, "tools/quorvel-test-host/quorvel-test-host")
        self.work = os.path.join(work, name)
        bin_dir, home = os.path.join(self.work, "bin"), os.path.join(self.work, "home")
        os.makedirs(bin_dir)
        os.makedirs(home)
        os.makedirs(os.path.join(self.work, "run"))
        # One fake tool whose behaviour is chosen by a file: the host starts agents with its
        # own environment only.
        self.mode_file = os.path.join(self.work, "mode")
        with open(os.path.join(bin_dir, "codex"), "w") as tool:
            tool.write(f"""#!/bin/sh
if [ "$1" = --version ]; then echo 'codex-cli 0.165.0'; exit 0; fi
read go
if [ "$(cat {self.mode_file})" = throughput ]; then exec head -c {total} /dev/zero; fi
{WRITER_COMMAND}
""")
        os.chmod(os.path.join(bin_dir, "codex"), 0o755)
        self.process = subprocess.Popen(
            on_server([host_binary, "--data", os.path.join(self.work, "data")]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env={"PATH": bin_dir + ":/usr/bin:/bin", "HOME": home})
        self.pid = self.process.pid
        self.next_id = 0
        self.operations = 0
        self.network = self.call("start_network", {"keyFile": os.path.join(self.work, "host.key"),
                                                   "relaysEnabled": False})
        self.port = next(a for a in self.network["boundAddresses"]
                         if a.startswith("0.0.0.0:")).split(":")[1]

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

    def pair(self):
        self.device_key = os.path.join(self.work, "device.key")
        device = subprocess.run([self.peer_binary, "--key", self.device_key, "id"],
                                capture_output=True, text=True, check=True).stdout.strip()
        window = self.call("start_pairing")
        request = self.call("submit_pair", {"token": window["token"], "deviceId": device, "name": "bench"})
        self.call("approve_pairing", {"requestId": request["request_id"],
                                      "permissions": ["approval", "session", "task", "view"]})
        self.device = device

    def start_agent(self, mode):
        self.operations += 1
        with open(self.mode_file, "w") as f:
            f.write(mode)
        process = self.call("start_process", {"deviceId": self.device,
                                              "operationId": f"{mode}-{self.operations}",
                                              "agentId": "codex", "cwd": os.path.join(self.work, "run")})
        return on_client([self.peer_binary, "--key", self.device_key, "--host", self.network["endpointId"],
                          "--addr", "127.0.0.1:" + self.port, "io", process["process_id"],
                          process["generation"], "--events",
                          os.path.join(self.work, f"{mode}-{self.operations}.events")])

    def counters(self):
        return counters(self.pid)

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


host = Host(build, "ours")
base = Host(base_build, "base") if base_build else None


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def counters(pid, command_name=None):
    """CPU time (s) and context switches so far of `pid`'s threads, and of its descendants
    named `command_name` when one is given (the sshd processes of a session)."""
    cpu, switches = 0, 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return 0, 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                cpu += int(schedstat.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            if command_name:
                with open(f"/proc/{pid}/task/{task}/children") as children:
                    for child in children.read().split():
                        with open(f"/proc/{child}/comm") as comm:
                            if comm.read().strip() != command_name:
                                continue
                        child_cpu, child_switches = counters(int(child), command_name)
                        cpu, switches = cpu + child_cpu * 1e9, switches + child_switches
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread or process that ended meanwhile
    return cpu / 1e9, switches


def wait_with_cpu(process):
    """Waits for `process`; the CPU time (s) it and its waited-for children used."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


# Idle: the peer service started, nothing paired or connected yet; a moment for its
# start-up work (the network monitor's first snapshot, the DNS client) to settle.
time.sleep(1)
host_idle_rss_kb = resident_kb(host.pid)
sshd_idle_rss_kb = resident_kb(sshd_pid)
for side in (host, base):
    if side:
        side.pair()


def read_all(stream):
    """Reads to the end into one buffer, like `cat > /dev/null`: (bytes, first read, last read)."""
    buffer = memoryview(bytearray(1 << 20))
    received = first = 0
    first_at = None
    while count := stream.readinto(buffer):
        if first_at is None:
            first_at, first = time.monotonic(), count
        received += count
    return received, first, first_at, time.monotonic()


def our_stream(host):
    command = host.start_agent("throughput")
    cpu_before, _ = host.counters()
    started = time.monotonic()
    peer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    peer.stdin.write(b"go\n")
    received, first, first_at, last_at = read_all(peer.stdout)
    peer_cpu = wait_with_cpu(peer)
    elapsed = time.monotonic() - started
    host_cpu = host.counters()[0] - cpu_before
    mib = received / 2**20
    # The host keeps a bounded replay and does not hold the agent back: what the stream could
    # not carry in time is reported lost, so the rate counts the bytes that arrived.
    return {"steady": (received - first) / (last_at - first_at) / 1e6, "wall": received / elapsed / 1e6,
            "lost": total - received, "host_cpu_ms_per_mib": host_cpu * 1e3 / mib,
            "peer_cpu_ms_per_mib": peer_cpu * 1e3 / mib}


def ssh_stream():
    # The steady rate runs from the first byte the remote side read to its last; both clocks
    # are this machine's.
    remote = 'head -c 1 >/dev/null; s=$(date +%s.%N); cat >/dev/null; echo "$s $(date +%s.%N)"'
    started = time.monotonic()
    stamps = subprocess.run(f"head -c {total} /dev/zero | " + shlex.join(on_client(ssh_command + [remote])),
                            shell=True, capture_output=True, text=True, check=True).stdout
    elapsed = time.monotonic() - started
    first, last = map(float, stamps.split())
    return {"steady": (total - 1) / (last - first) / 1e6, "wall": total / elapsed / 1e6}


PROFILED_CALLS = os.environ.get("BENCH_PROFILE_CALLS", "futex,timerfd_settime,epoll_wait").split(",")


def start_profile(host):
    if os.environ.get("BENCH_PROFILE") != "1":
        return None
    events = ",".join(f"syscalls:sys_enter_{call}" for call in PROFILED_CALLS)
    return subprocess.Popen(["perf", "stat", "-x", ",", "-e", events, "-p", str(host.pid)],
                            stderr=subprocess.PIPE, text=True)


def start_recording(host):
    """perf record of the host's call graphs during the latency runs, to BENCH_PERF_RECORD
    (one file per run: .1, .2, ...)."""
    if not os.environ.get("BENCH_PERF_RECORD") or host is not globals()["host"]:
        return None
    host.recordings = getattr(host, "recordings", 0) + 1
    output = f"{os.environ['BENCH_PERF_RECORD']}.{host.recordings}"
    tool = shlex.split(os.environ.get("BENCH_PERF_TOOL", "record -q -F 2999 -g"))
    return subprocess.Popen(["perf", *tool, "-p", str(host.pid), "-o", output],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def end_recording(perf):
    if perf is not None:
        perf.send_signal(2)
        perf.wait()


def end_profile(perf, chunks):
    if perf is None:
        return {}
    perf.send_signal(2)
    counts = {}
    for line in perf.communicate()[1].splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_") and fields[0].isdigit():
            counts[fields[2].removeprefix("syscalls:sys_enter_")] = int(fields[0]) / chunks
    return counts


def steady_lines(stream, server, client, cpu):
    """Yields the clock lines as they are read. Fills `cpu` with the CPU time and context
    switches of the serving side (`server()`) and of the reading process `client` from the
    10th line to the last: the connection's set-up and the agent's start are left out."""
    marks = []
    for count, line in enumerate(stream, 1):
        yield line
        if count in (10, SAMPLES):
            marks.append((server(), counters(client)))
    (server_before, client_before), (server_after, client_after) = marks
    chunks = SAMPLES - 10
    cpu.update({"server_cpu_us": (server_after[0] - server_before[0]) * 1e6 / chunks,
                "server_switches": (server_after[1] - server_before[1]) / chunks,
                "client_cpu_us": (client_after[0] - client_before[0]) * 1e6 / chunks})


def our_latency(host):
    command = host.start_agent("latency")
    perf = start_profile(host)
    recording = start_recording(host)
    peer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    peer.stdin.write(b"go\n")
    peer.stdin.flush()
    cpu = {}
    p50, p99, chunks, load = latencies(steady_lines(peer.stdout, host.counters, peer.pid, cpu))
    peer.wait()
    calls = end_profile(perf, chunks)
    end_recording(recording)
    return {"p50": p50, "p99": p99, "load": load, **cpu, "calls": calls}


def ssh_latency():
    carrier = subprocess.Popen(on_client(ssh_command + [WRITER_COMMAND]), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE)
    cpu = {}
    sshd = lambda: counters(sshd_pid, "sshd")
    p50, p99, _, load = latencies(steady_lines(carrier.stdout, sshd, carrier.pid, cpu))
    if carrier.wait() != 0:
        sys.exit("ssh latency run failed")
    return {"p50": p50, "p99": p99, "load": load, **cpu}


def median(values):
    return statistics.median(values)


def rounds(ours, ssh):
    """Each round: ours, then ssh; with a base build, ours and the base (first on odd rounds,
    second on even ones: the first run of a round is slower, whichever it is), then ssh."""
    done = []
    for i in range(pairs):
        if not base:
            done.append((ours(host), None, ssh()))
        elif i % 2 == 0:
            first = ours(host)
            done.append((first, ours(base), ssh()))
        else:
            first = ours(base)
            done.append((ours(host), first, ssh()))
    return done


stream_rounds = rounds(our_stream, ssh_stream)
stream_pairs = [(ours, ssh) for ours, _, ssh in stream_rounds]
# The spinners share the CPUs the two sides run on, one per CPU, and leave the others alone.
spin_cpus = cpu_set(server_cpus) | cpu_set(client_cpus) if server_cpus and client_cpus else None
with busy_machine(spin_cpus) as spinners:
    latency_rounds = rounds(our_latency, ssh_latency)
latency_pairs = [(ours, ssh) for ours, _, ssh in latency_rounds]
for side in (host, base):
    if side:
        side.stop()
subprocess.run(["rm", "-rf", work])

print(f"stream pairs ({total / 2**20:.0f} MiB each; steady: from the first byte read to the last)")
for i, (ours, ssh) in enumerate(stream_pairs, 1):
    print(f"  {i}  ours {ours['steady']:7.1f} MB/s  ssh {ssh['steady']:7.1f} MB/s  ratio {ours['steady'] / ssh['steady']:5.2f}"
          f"   from the start {ours['wall'] / ssh['wall']:5.2f}   {ours['lost'] / 2**20:.0f} MiB not carried in time"
          f"   CPU ms/MiB host {ours['host_cpu_ms_per_mib']:.2f} peer {ours['peer_cpu_ms_per_mib']:.2f}")
print(f"latency pairs (one small chunk every 10 ms; {spinners} spinning processes)")
for i, (ours, ssh) in enumerate(latency_pairs, 1):
    print(f"  {i}  ours p50 {ours['p50']:.3f} p99 {ours['p99']:.3f} ms   ssh p50 {ssh['p50']:.3f} p99 {ssh['p99']:.3f} ms"
          f"   ratio p50 {ours['p50'] / ssh['p50']:.2f} p99 {ours['p99'] / ssh['p99']:.2f}   load {ours['load']:.1f}/{ssh['load']:.1f}"
          f"   per chunk: host {ours['server_cpu_us']:.0f} us, {ours['server_switches']:.1f} switches; peer {ours['client_cpu_us']:.0f} us"
          f" (sshd {ssh['server_cpu_us']:.0f} us, {ssh['server_switches']:.1f} switches; ssh {ssh['client_cpu_us']:.0f} us)"
          + "".join(f"; {name} {count:.1f}" for name, count in ours["calls"].items()))
print(f"process I/O stream  median ratio {median([o['steady'] / s['steady'] for o, s in stream_pairs]):5.2f} x steady OpenSSH"
      f" (ours {median([o['steady'] for o, _ in stream_pairs]):.1f} MB/s, ssh {median([s['steady'] for _, s in stream_pairs]):.1f} MB/s;"
      f" aim: at least 1.5 x)   from the start {median([o['wall'] / s['wall'] for o, s in stream_pairs]):5.2f} x")
print(f"  CPU per MiB       host {median([o['host_cpu_ms_per_mib'] for o, _ in stream_pairs]):.2f} ms"
      f"   peer {median([o['peer_cpu_ms_per_mib'] for o, _ in stream_pairs]):.2f} ms (medians)")
print(f"one output chunk    median ratio p50 {median([o['p50'] / s['p50'] for o, s in latency_pairs]):.2f} x"
      f"   p99 {median([o['p99'] / s['p99'] for o, s in latency_pairs]):.2f} x OpenSSH (aim: each at most 1.0 x)"
      f"   ours p50 {median([o['p50'] for o, _ in latency_pairs]):.3f} ms p99 {median([o['p99'] for o, _ in latency_pairs]):.3f} ms,"
      f" ssh p50 {median([s['p50'] for _, s in latency_pairs]):.3f} ms p99 {median([s['p99'] for _, s in latency_pairs]):.3f} ms")
print(f"  per chunk         host {median([o['server_cpu_us'] for o, _ in latency_pairs]):.0f} us CPU,"
      f" {median([o['server_switches'] for o, _ in latency_pairs]):.1f} context switches;"
      f" peer {median([o['client_cpu_us'] for o, _ in latency_pairs]):.0f} us CPU"
      f"   (sshd {median([s['server_cpu_us'] for _, s in latency_pairs]):.0f} us,"
      f" {median([s['server_switches'] for _, s in latency_pairs]):.1f} switches;"
      f" ssh {median([s['client_cpu_us'] for _, s in latency_pairs]):.0f} us) (medians, from the 10th chunk on)")
print(f"idle host memory    {host_idle_rss_kb / 1024:8.1f} MiB   {host_idle_rss_kb / sshd_idle_rss_kb:5.2f} x an idle sshd"
      f" ({sshd_idle_rss_kb / 1024:.1f} MiB; aim: at most 1.7 x)")
if base:
    print("against the base build (each round: ours and base, in turn first, then ssh)")
    for i, ((ours, old, _), (lours, lold, _)) in enumerate(zip(stream_rounds, latency_rounds), 1):
        print(f"  {i}  stream ours/base {ours['steady'] / old['steady']:5.2f}"
              f" (CPU ms/MiB host {ours['host_cpu_ms_per_mib']:.2f} vs {old['host_cpu_ms_per_mib']:.2f})"
              f"   chunk p50 ours/base {lours['p50'] / lold['p50']:.2f} p99 {lours['p99'] / lold['p99']:.2f}"
              f"   per chunk host {lours['server_cpu_us']:.0f} vs {lold['server_cpu_us']:.0f} us,"
              f" {lours['server_switches']:.1f} vs {lold['server_switches']:.1f} switches")
    print(f"base: medians  stream {median([b['steady'] / s['steady'] for _, b, s in stream_rounds]):.2f} x ssh"
          f"   chunk p50 {median([b['p50'] / s['p50'] for _, b, s in latency_rounds]):.2f} x"
          f" p99 {median([b['p99'] / s['p99'] for _, b, s in latency_rounds]):.2f} x ssh"
          f"   CPU/MiB host {median([b['host_cpu_ms_per_mib'] for _, b, _ in stream_rounds]):.2f} ms"
          f"   per chunk host {median([b['server_cpu_us'] for _, b, _ in latency_rounds]):.0f} us")
    print(f"ours/base: medians  stream {median([o['steady'] / b['steady'] for o, b, _ in stream_rounds]):.2f}"
          f"   chunk p50 {median([o['p50'] / b['p50'] for o, b, _ in latency_rounds]):.2f}"
          f" p99 {median([o['p99'] / b['p99'] for o, b, _ in latency_rounds]):.2f}"
          f"   per chunk host CPU {median([o['server_cpu_us'] / b['server_cpu_us'] for o, b, _ in latency_rounds]):.2f}")
