#!/usr/bin/env bash
# The host under load: a quorvel-test-host on loopback, 33 devices paired with "view",
# then quorvel-load with 32 connections x 8 RPC streams at the rate limit for
# LOAD_SECONDS (default 60), with the refused 33rd connection, the ninth stream and the
# burst past the rate limit. Prints the load report, requests/s, p50/p99 and the host's
# peak RSS (VmHWM).
#   bench/peer_load.sh BUILD_FOLDER
set -euo pipefail
build=$1
seconds=${LOAD_SECONDS:-60}
work=$(mktemp -d)
mkdir -p "$work/bin" "$work/home" "$work/data"
cleanup() {
  [[ -n "${HOST_PID:-}" ]] && kill "$HOST_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf '#!/bin/sh\nif [ "$1" = --version ]; then echo "codex-cli 0.165.0"; exit 0; fi\nexec cat\n' > "$work/bin/codex"
chmod +x "$work/bin/codex"

# exec: the coprocess is the host itself, so HOST_PID names it (its peak RSS is read below).
coproc HOST { exec env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" "$build/tools/quorvel-test-host/quorvel-test-host" --data "$work/data"; }
next_id=0
# call CMD ARGS_JSON: sends one command and prints its answer's "ok" value (fails on an error).
call() {
  next_id=$((next_id + 1))
  printf '{"id":%d,"cmd":"%s","args":%s}\n' "$next_id" "$1" "$2" >&"${HOST[1]}"
  local line
  while IFS= read -r line <&"${HOST[0]}"; do
    if [[ $(jq -r '.id // empty' <<<"$line") == "$next_id" ]]; then
      jq -e 'has("ok")' <<<"$line" >/dev/null || { echo "$1 failed: $line" >&2; return 1; }
      jq -c '.ok' <<<"$line"
      return 0
    fi
  done
  return 1
}

network=$(call start_network "{\"keyFile\":\"$work/host.key\",\"relaysEnabled\":false}")
host_id=$(jq -r .endpointId <<<"$network")
port=$(jq -r '.boundAddresses[] | select(startswith("0.0.0.0:")) | ltrimstr("0.0.0.0:")' <<<"$network")
load="$build/tools/quorvel-load/quorvel-load"
# `call` stays out of pipelines: bash closes a coprocess's descriptors in a pipeline's parts.
while read -r device; do
  window=$(call start_pairing '{}')
  token=$(jq -r .token <<<"$window")
  submitted=$(call submit_pair "{\"token\":\"$token\",\"deviceId\":\"$device\",\"name\":\"load\"}")
  request=$(jq -r .request_id <<<"$submitted")
  call approve_pairing "{\"requestId\":\"$request\",\"permissions\":[\"view\"]}" >/dev/null
done < <("$load" --key-dir "$work/keys" --ids 33)

# Events keep arriving on the host's output: drain them while the load runs.
# (through a copy of the descriptor: a background job loses the coprocess's own).
exec {host_output}<&"${HOST[0]}"
cat <&"$host_output" >/dev/null &
drain=$!
status=0
report=$("$load" --key-dir "$work/keys" --host "$host_id" --addr "127.0.0.1:$port" \
  --connections 32 --streams 8 --seconds "$seconds" --method ListAgents) || status=$?
peak=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$HOST_PID/status")
kill "$drain" 2>/dev/null || true
echo "$report"
echo "load_requests_per_s=$(jq .requests_per_second <<<"$report")"
echo "load_latency_p50_ms=$(jq .latency_ms.p50 <<<"$report")"
echo "load_latency_p99_ms=$(jq .latency_ms.p99 <<<"$report")"
echo "load_errors=$(jq -c .errors <<<"$report")"
echo "load_refusals=$(jq -c .refusals <<<"$report")"
echo "host_peak_rss=$peak"
exit "$status"
