#!/usr/bin/env python3
"""The added latency of small output chunks on a busy machine.

A writer prints its monotonic clock reading every 10 ms; the reader takes the time from
that write to its own read of the line, while one spinning process per CPU runs, so the
figure holds for a machine that is doing other work. process_io_stream.py runs the writer
as an agent behind the host and over ssh in interleaved pairs; run alone, this script
carries it over another command:

  bench/chunk_latency.py NAME COMMAND...

runs COMMAND with the writer's shell command appended (an ssh invocation, say) and prints
NAME_p50_ms, NAME_p99_ms, NAME_loadavg and NAME_spinners.
"""
import contextlib
import os
import shlex
import subprocess
import sys
import time

SAMPLES = 500
WRITER = f"""
import time
for _ in range({SAMPLES}):
    print(time.monotonic_ns(), flush=True)
    time.sleep(0.01)
"""
WRITER_COMMAND = "exec python3 -u -c " + shlex.quote(WRITER)


@contextlib.contextmanager
def busy_machine(cpus=None):
    """One spinning process per CPU of `cpus` (every CPU by default), each free to run on any
    of them whatever this process is pinned to, while the block runs; yields their count."""
    cpus = sorted(cpus or range(os.cpu_count() or 1))
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                 preexec_fn=lambda: os.sched_setaffinity(0, cpus))
                for _ in cpus]
    try:
        yield len(spinners)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


def latencies(lines):
    """Reads clock lines to their end: (p50 ms, p99 ms, samples, load average meanwhile)."""
    load_before = os.getloadavg()[0]
    delays = [(time.monotonic_ns() - int(line)) / 1e6 for line in lines]
    delays = sorted(delays[10:])  # the first lines may wait for the stream to be set up
    if not delays:
        sys.exit("no latency samples")
    p50 = delays[len(delays) // 2]
    p99 = delays[min(len(delays) - 1, len(delays) * 99 // 100)]
    return p50, p99, len(delays) + 10, (load_before + os.getloadavg()[0]) / 2


if __name__ == "__main__":
    name, command = sys.argv[1], sys.argv[2:]
    with busy_machine() as spinners:
        carrier = subprocess.Popen(command + [WRITER_COMMAND], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE)
        p50, p99, _, load = latencies(carrier.stdout)
        if carrier.wait() != 0:
            sys.exit(f"{name}: the command failed")
    print(f"{name}_p50_ms={p50:.3f}")
    print(f"{name}_p99_ms={p99:.3f}")
    print(f"{name}_loadavg={load:.1f}")
    print(f"{name}_spinners={spinners}")
