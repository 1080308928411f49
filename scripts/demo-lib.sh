# Shell helpers the two demos share; sourced, not run.

say() { printf '==> %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# Stops a process this run started: TERM, up to 10 s, then KILL. Fails when
# the process ended with an error or had to be killed.
stop_process() {
  local pid=$1 name=$2 i rc=0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || rc=$?; return "$rc"; }
    sleep 0.1
  done
  say "$name did not stop within 10 s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

# Detaches the loop devices named (empty names are passed over). Their
# partitions go first: a detach would leave partitions the kernel did not
# scan itself to the device's next user, at their old offsets.
detach_loops() {
  local dev
  for dev in "$@"; do
    [ -n "$dev" ] || continue
    partx -d "$dev" 2>/dev/null || true
    losetup -d "$dev" 2>/dev/null || true
  done
}
