# An OpenSSH stream anchor: a private sshd on 127.0.0.1 with throw-away keys in "$work".
# Source it, then: ssh_anchor_start; ssh_stream_rates BYTES (prints two MB/s figures: the
# wall rate and the steady one); sshd_idle_rss_kb; ssh_anchor_stop.
# Sets ssh_opts, ssh_port and sshd_pid; needs rate() and now() and "$work". A caller that
# pins its processes to CPUs sets sshd_cpus (a taskset CPU list) before the start.

ssh_anchor_start() {
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
  cp "$work/client_key.pub" "$work/authorized_keys"
  chmod 600 "$work/authorized_keys"
  mkdir -p /run/sshd
  ssh_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
UseDNS no
CONFIG
  ${sshd_cpus:+taskset -c "$sshd_cpus"} /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  ssh_opts=(-T -i "$work/client_key" -p "$ssh_port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
            -o BatchMode=yes -o LogLevel=ERROR)
  for _ in $(seq 50); do ssh "${ssh_opts[@]}" "$(id -un)@127.0.0.1" true 2>/dev/null && break; sleep 0.1; done
}

# The wall rate runs from the start of ssh, so its connection set-up (key exchange,
# authentication, the session) sits inside it; the steady rate runs from the first byte
# the remote side read to its last, the figure to set beside a stream timed without its
# handshake. Both clocks are this machine's.
ssh_stream_rates() {
  local start end stamps first last
  start=$(now)
  stamps=$(head -c "$1" /dev/zero | ssh "${ssh_opts[@]}" "$(id -un)@127.0.0.1" \
    'head -c 1 >/dev/null; s=$(date +%s.%N); cat >/dev/null; echo "$s $(date +%s.%N)"')
  end=$(now)
  read -r first last <<<"$stamps"
  echo "$(rate "$1" "$start" "$end") $(rate "$(($1 - 1))" "$first" "$last")"
}

# The listening sshd's resident memory in KiB, with nothing connected (each connection
# runs in a child of its own).
sshd_idle_rss_kb() {
  sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$sshd_pid/status"
}

ssh_anchor_stop() {
  kill "$sshd_pid"; wait "$sshd_pid" 2>/dev/null || true; sshd_pid=
}
