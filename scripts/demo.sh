#!/usr/bin/env bash
# The main job, watched from start to end on this machine: a volume is
# protected by the real agent (its test-bed build) against the testkit control
# and data servers and the kernel module quellmod hosted in user space
# (quellmod-host), all on loopback, with a scratch root and a generated key.
# While the full copy runs and for a few seconds after it, a workload writes
# to the volume through the hosted module (only inside the blocks of one file
# of the volume's ext4 partition, so its label and file system stay intact);
# the module intercepts every write and streams the changed blocks to the data
# server. The full copy's progress and the change records are shown as they
# arrive; once the workload has ended and the records have drained, the data
# server's replica (the full copy with the changes applied in order) is
# checked against the device by SHA-256. Then the round trip: the agent
# recovers the replica onto a second loop device of the same size (the
# records come in a shuffled order), the source is left unchanged, both
# devices are compared by SHA-256, the module is unloaded (it must report
# nothing left behind), and the time of each phase is shown.
#
#   scripts/demo.sh   (as root)
#
# Settings (environment): DEMO_SIZE_MIB (volume size, default 256),
# DEMO_DATA_RATE_MIB (how fast the data server reads, MiB/s, default 64, so
# the copy takes a few seconds; 0 for no limit), WARDLEN_BUILD_DIR (default
# build/). Needs root (loop devices). Everything it makes (loop devices,
# processes, scratch directory) goes away when it ends, also when interrupted.
#
# The steps are functions called in order at the end of the file, so further
# rounds (a recovery after the backup) can be added as further steps.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${WARDLEN_BUILD_DIR:-$REPO/build}
SIZE_MIB=${DEMO_SIZE_MIB:-256}
RATE_MIB=${DEMO_DATA_RATE_MIB:-64}
TASK_ID=7

SCRATCH=""
LOOP=""
TARGET=""
SOURCE_SUM=""
BACKUP_SECONDS=""
CHANGES_SECONDS=""
RECOVERY_SECONDS=""
SERVER_PID=""
AGENT_PID=""
MODULE_PID=""
MODULE_LOG=""
WRITE_RANGES=""
CONTROL_PORT=""
DATA_PORT=""
SERVER_LOG=""
ORDER_NO=0

. "$REPO/scripts/demo-lib.sh"

# Stops what this run started, by process id, and removes what it made.
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "$AGENT_PID" ] && { stop_process "$AGENT_PID" wardlen || true; }
  if [ -n "$MODULE_PID" ] && ! stop_process "$MODULE_PID" quellmod-host; then
    say "quellmod-host did not unload the module cleanly:"
    tail -n 20 "$MODULE_LOG" >&2 || true
  fi
  [ -n "$SERVER_PID" ] && { stop_process "$SERVER_PID" testkit-server || true; }
  detach_loops "$TARGET" "$LOOP"
  if [ -n "$SCRATCH" ]; then
    if [ "$rc" -ne 0 ] && [ -n "${DEMO_KEEP_LOGS:-}" ]; then cp "$SCRATCH"/*.log "$SCRATCH"/*.out "$DEMO_KEEP_LOGS"/ 2>/dev/null || true; fi
    rm -rf "$SCRATCH"
  fi
  exit "$rc"
}

check_machine() {
  [ "$(id -u)" -eq 0 ] || die "run as root (loop devices)"
  local targets=(wardlen-testbed testkit-server quellmod-host)
  if [ ! -x "$BUILD/src/wardlen-testbed" ] || [ ! -x "$BUILD/testkit/testkit-server" ] ||
     [ ! -x "$BUILD/kernel/quellmod-host" ]; then
    say "building ${targets[*]} in $BUILD"
    "$REPO/scripts/install-deps.sh"
    cmake -S "$REPO" -B "$BUILD" -G Ninja >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}"
  elif [ -f "$BUILD/build.ninja" ]; then
    # Brought up to date, so an older build's programs never meet newer options.
    cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}" >/dev/null || die "the build in $BUILD failed"
  fi
  [ -d /boot ] || die "the agent's private mount namespace mounts the volume's boot partition on /boot, which is missing"
  for tool in losetup partx unshare parted mke2fs debugfs e2fsck blockdev sha256sum; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
  done
}

# The hosted module and the agent meet at a netlink port of this run's own,
# made from its process id (process ids stay below 2^22) in a range apart from
# the default port and from the ports test runs take, so a test run or a
# second demo on the machine never reaches this run's module.
NETLINK_PORT=$((0x7F800000 + $$))

make_scratch() {
  SCRATCH=$(mktemp -d /tmp/wardlen-demo.XXXXXX)
  chmod 0700 "$SCRATCH"
  mkdir -p "$SCRATCH/root/etc/ozm_agent/korvane_wardlen" "$SCRATCH/root/etc/wardlen" \
           "$SCRATCH/root/var/opt/ozm_agent/korvane_wardlen" "$SCRATCH/orders" "$SCRATCH/images"
  # A fresh key of 32 hexadecimal characters, readable by root only.
  install -m 0600 /dev/null "$SCRATCH/root/etc/wardlen/aes.key"
  od -An -tx1 -N16 /dev/urandom | tr -d ' \n' > "$SCRATCH/root/etc/wardlen/aes.key"
  echo >> "$SCRATCH/root/etc/wardlen/aes.key"
  say "scratch root $SCRATCH/root, key file generated"
}

# A disk with a DOS partition table and one bootable ext4 partition full of
# random data, on a loop device. The partition gets its own device node, so
# the agent can see it mounted as the system's /boot (below), which makes the
# loop device the boot disk of the partition-scan document.
make_volume() {
  local img=$SCRATCH/disk.img fs=$SCRATCH/fs.img fs_mib=$((SIZE_MIB - 1))
  [ "$SIZE_MIB" -ge 16 ] || die "DEMO_SIZE_MIB must be at least 16"
  mkdir -p "$SCRATCH/payload"
  head -c $((fs_mib * 1024 * 1024 * 3 / 4)) /dev/urandom > "$SCRATCH/payload/random.bin"
  echo "protected by wardlen" > "$SCRATCH/payload/README"
  mke2fs -q -F -t ext4 -d "$SCRATCH/payload" "$fs" "${fs_mib}M" >/dev/null
  rm -rf "$SCRATCH/payload"
  WRITE_RANGES=$(payload_ranges "$fs")
  [ -n "$WRITE_RANGES" ] || die "found no data blocks of /random.bin in the new file system"
  truncate -s "${SIZE_MIB}M" "$img"
  parted -s "$img" mklabel msdos mkpart primary ext4 1MiB 100% set 1 boot on 2>/dev/null
  dd if="$fs" of="$img" bs=1M seek=1 conv=notrunc status=none
  rm -f "$fs"
  # The kernel's scan (-P) replaces any partitions an earlier user of the
  # device left behind; partx adds them where that scan finds nothing.
  LOOP=$(losetup -f --show -P "$img")
  partx -a "$LOOP" 2>/dev/null || true
  [ -b "${LOOP}p1" ] || die "no device node for ${LOOP}p1"
  say "volume $LOOP: ${SIZE_MIB} MiB, DOS label, bootable ext4 partition with random data"
}

# The workload's byte ranges on the disk: the largest extents of
# /random.bin's data (the extent tree's own blocks are not in them), at most
# three, as "OFFSET LENGTH" lines. The partition starts at 1 MiB.
payload_ranges() {
  local fs=$1 bs
  bs=$(debugfs -R stats "$fs" 2>/dev/null | sed -n 's/^Block size: *\([0-9]*\).*/\1/p')
  [ -n "$bs" ] || return 0
  # Leaf lines read "LEVEL/ DEPTH  ENTRY/ COUNT  LSTART - LEND  PSTART - PEND  LENGTH [FLAGS]".
  debugfs -R 'ex /random.bin' "$fs" 2>/dev/null | sed 's/[/-]/ /g' |
    awk -v bs="$bs" '$1 ~ /^[0-9]+$/ && $1 == $2 && NF >= 9 && $10 == "" { printf "%.0f %.0f\n", 1048576 + $7 * bs, $9 * bs }' |
    sort -k2,2nr | awk 'NR <= 3'
}

rate_text() {
  if [ "$RATE_MIB" -gt 0 ]; then echo "reading at most ${RATE_MIB} MiB/s"; else echo "reading without a limit"; fi
}

start_servers() {
  SERVER_LOG=$SCRATCH/servers.log
  local rate=$((RATE_MIB * 1024 * 1024))
  "$BUILD/testkit/testkit-server" --port 0 --key-file "$SCRATCH/root/etc/wardlen/aes.key" \
      --orders "$SCRATCH/orders" --data-port 0 --images "$SCRATCH/images" --data-rate "$rate" \
      --stored "$SCRATCH/images" --shuffle \
      --ack-records --changes-after-copy --log-changes 1 > "$SERVER_LOG" 2>&1 &
  SERVER_PID=$!
  local i
  for i in $(seq 1 100); do
    CONTROL_PORT=$(sed -n 's/^\[control\] listening on [0-9.]*:\([0-9]*\).*/\1/p' "$SERVER_LOG")
    DATA_PORT=$(sed -n 's/^\[data\] listening on [0-9.]*:\([0-9]*\).*/\1/p' "$SERVER_LOG")
    if [ -n "$CONTROL_PORT" ] && [ -n "$DATA_PORT" ]; then break; fi
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$SERVER_LOG" >&2; die "testkit-server did not start"; }
    sleep 0.1
  done
  [ -n "$CONTROL_PORT" ] && [ -n "$DATA_PORT" ] || { cat "$SERVER_LOG" >&2; die "testkit-server gave no ports"; }
  say "control server on 127.0.0.1:$CONTROL_PORT, data server on 127.0.0.1:$DATA_PORT" \
      "($(rate_text); it acknowledges the module's change records and applies them" \
      "over the full copy once the copy has ended)"
}

# The module, hosted in user space, on the test netlink port: the loop device
# becomes a disk of its block layer, backed by the device itself, so the
# agent's MONITOR_START hooks it while the agent reads the device for its full
# copy. Once it is hooked, one random workload per range writes through the
# hosted block layer (writes of 1 to 64 sectors, one every WORKLOAD_PAUSE_US)
# for about as long as the copy should take at the data server's rate and
# 6 s more (10 s by default), so writes land during the copy and after it.
# Three streams of 20 writes a second stay below the rate at which the
# module's reader holds back until writes settle, so records keep flowing.
WORKLOAD_PAUSE_US=50000
WORKLOAD_WRITES=""
start_module() {
  local args=() off len n=0 seconds=6
  [ "$RATE_MIB" -gt 0 ] && seconds=$((SIZE_MIB / RATE_MIB + 6))
  WORKLOAD_WRITES=$((seconds * 1000000 / WORKLOAD_PAUSE_US))
  MODULE_LOG=$SCRATCH/quellmod.out
  while read -r off len; do
    args+=(--workload "random:$LOOP:$WORKLOAD_WRITES:$RANDOM:$WORKLOAD_PAUSE_US:$off:$len")
    n=$((n + 1))
  done <<< "$WRITE_RANGES"
  "$BUILD/kernel/quellmod-host" --port "$NETLINK_PORT" --key-file "$SCRATCH/root/etc/wardlen/aes.key" \
      --disk "$LOOP" "${args[@]}" > "$MODULE_LOG" 2>&1 &
  MODULE_PID=$!
  local i
  for i in $(seq 1 100); do
    grep -q '^quellmod-host: module loaded' "$MODULE_LOG" && break
    kill -0 "$MODULE_PID" 2>/dev/null || { cat "$MODULE_LOG" >&2; die "quellmod-host did not start"; }
    sleep 0.1
  done
  grep -q '^quellmod-host: module loaded' "$MODULE_LOG" || { cat "$MODULE_LOG" >&2; die "quellmod-host did not load the module"; }
  say "quellmod-host (pid $MODULE_PID): module loaded on netlink port $NETLINK_PORT, $LOOP a disk of its block layer;" \
      "$n workloads of $WORKLOAD_WRITES random writes wait for the hook, inside /random.bin's blocks:"
  while read -r off len; do
    printf '      bytes %d to %d (%d MiB)\n' "$off" $((off + len)) $((len / 1048576))
  done <<< "$WRITE_RANGES"
}

start_agent() {
  local root=$SCRATCH/root
  cat > "$root/etc/ozm_agent/korvane_wardlen/wardlen.conf" <<EOF
ServerIP = 127.0.0.1
ServerPort = $CONTROL_PORT
ConnectionType = 1
HeartBeatPeriod = 5
ConnectTimeout = 5
ReadTimeout = 5
WriteTimeout = 5
ReadQueueSize = 100
WriteQueueSize = 100
SendLimit = 0
WorkThreadNum = 2
EnableCrypto = 1
AesKeyFile = $root/etc/wardlen/aes.key
EOF
  printf 'ServerIP = 127.0.0.1\nClientName = demo-host\nClientUuid = demo-host-uuid\nEnableCrypto = 1\n' \
      > "$root/etc/ozm_agent/cd_agent.conf"
  # The agent runs in a private mount namespace in which the volume's
  # partition is mounted read-only (no journal replay: nothing is written) on
  # /boot; the machine's own mounts are not touched. Its partition scan looks
  # at the loop device only.
  unshare -m --propagation private sh -c 'mount -o ro,noload "$0" /boot && exec "$@"' "${LOOP}p1" \
      env WARDLEN_TESTBED_ROOT="$root" WARDLEN_TESTBED_SCAN_DEVICES="$LOOP" WARDLEN_TESTBED_NETLINK_PORT="$NETLINK_PORT" \
      WARDLEN_TESTBED_LISTER="$REPO/scripts/bl_lsblk" \
      "$BUILD/src/wardlen-testbed" > "$SCRATCH/wardlen.out" 2>&1 &
  AGENT_PID=$!
  wait_for_line 'type 1:' 15 || die "the agent did not hand-shake (see $SCRATCH/wardlen.out)"
  say "wardlen-testbed (pid $AGENT_PID) connected and hand-shook, encryption on"
}

# The servers' log with each message on one line (the JSON of a message
# spans several).
records() {
  awk '/^\[/ { if (r != "") print r; r = $0; next } { r = r " " $0 } END { if (r != "") print r }' "$SERVER_LOG"
}

# Waits until a message matching the pattern is in the servers' log.
wait_for_line() {
  local pattern=$1 seconds=$2 i
  for i in $(seq 1 $((seconds * 10))); do
    # Not grep -q: ending early would break the pipe, and pipefail would
    # read that as no match.
    records | grep -- "$pattern" >/dev/null && return 0
    kill -0 "$AGENT_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Hands one order to the control server (written aside, then renamed in).
send_order() {
  ORDER_NO=$((ORDER_NO + 1))
  local name
  name=$(printf '%02d-%s' "$ORDER_NO" "$1")
  printf '%s\n' "$2" > "$SCRATCH/orders/.$name"
  mv "$SCRATCH/orders/.$name" "$SCRATCH/orders/$name"
}

order_backup() {
  local volume=${LOOP#/dev/}
  send_order backup "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"$TASK_ID\",\
\"task_type\":\"1\",\"task_mode\":\"1\",\"object_type\":\"0\",\"module_type\":\"8\",\
\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"is_cdp\":true,\
\"volumes\":[{\"volume_name\":\"$volume\"}],\"storage_server_ip\":\"127.0.0.1\",\
\"storage_server_port\":\"$DATA_PORT\",\"storage_path\":\"/demo/task$TASK_ID\",\"user_uuid\":\"demo-user\"}"
  say "ordered: back up $volume (task $TASK_ID)"
  wait_for_line 'packet seq 1, type 3:' 30 || die "no start reply (see $SERVER_LOG)"
  local reply
  reply=$(records | grep 'packet seq 1, type 3:' | tail -1)
  json_value "$reply" error_code | grep -qx 0 || die "the backup was refused: ${reply#*type 3: }"
  say "start reply: error 0, start time $(json_value "$reply" start_time)"
}

# The text of a JSON member in a line ("key":"value", "key" : 12, ...).
json_value() {
  printf '%s' "$1" | sed -n "s/.*\"$2\" *: *\"\{0,1\}\([^\",}]*\).*/\1/p"
}

# Shows a task's progress reports as they arrive, until its finish on the
# control link (code 6 for a backup, 7 for a recovery).
watch_backup() { watch_task 6 backup "$LOOP" change_summary; }

# A fourth argument names a function whose text follows the progress line.
watch_task() {
  local code_wanted=$1 what=$2 dev=$3 extra_fn=${4:-} extra="" size seen=0 line shown="" offset speed percent
  local filled bar finish skip
  size=$(blockdev --getsize64 "$dev")
  # Reports of an earlier task are not this one's.
  skip=$(records | grep -c 'type 5:' || true)
  local deadline=$((SECONDS + 600))
  while :; do
    finish=$(records | grep "type 2:.*\"control_code\" *: *\"$code_wanted\"" | tail -1 || true)
    line=$(records | grep 'type 5:' | tail -n +$((skip + 1)) | tail -1 || true)
    [ -n "$extra_fn" ] && extra=$("$extra_fn")
    if [ -n "$line" ] && [ "$line$finish$extra" != "$shown" ]; then
      shown=$line$finish$extra
      offset=$(json_value "$line" offset)
      speed=$(json_value "$line" speed)
      [ -n "$finish" ] && offset=$size
      percent=$((offset * 100 / size))
      filled=$((percent * 40 / 100))
      bar=$(printf '%*s' "$filled" '' | tr ' ' '#')$(printf '%*s' $((40 - filled)) '' | tr ' ' '.')
      printf '\r    [%s] %3d%%  %6d / %d MiB  %8.1f MiB/s%s' "$bar" "$percent" \
          $((offset / 1048576)) $((size / 1048576)) "$(awk "BEGIN{print ${speed:-0} / 1048576}")" \
          "${extra:+  $extra}"
      seen=1
    fi
    if [ -n "$finish" ]; then
      [ "$seen" -eq 1 ] && echo
      local code
      code=$(json_value "$finish" error_code)
      [ "$code" = 0 ] || die "the $what finished with error $code"
      say "finish on the control link: code $code_wanted, error 0"
      return 0
    fi
    kill -0 "$AGENT_PID" 2>/dev/null || die "the agent ended (see $SCRATCH/wardlen.out)"
    [ "$SECONDS" -lt "$deadline" ] || die "no finish within 10 minutes"
    sleep 0.2
  done
}

# The change records the data server has logged: "N change records, X MiB".
change_summary() {
  awk '/^\[data\] change record / { n++; for (i = 1; i < NF; i++) if ($i == "length") b += $(i + 1) }
       END { printf "%d change records, %.1f MiB", n, b / 1048576 }' "$SERVER_LOG"
}

change_count() { grep -c '^\[data\] change record ' "$SERVER_LOG" || true; }

workloads_done() { grep -c '^quellmod-host: workload on .* done:' "$MODULE_LOG" || true; }

# After the full copy: the first change records, then a running count until
# every workload has ended and the stream has been quiet for QUIET_S
# seconds (the module's reader pauses at most 1 s while it holds records).
QUIET_S=2.5
watch_changes() {
  local workloads count last=-1 quiet_since now line text shown=""
  workloads=$(printf '%s\n' "$WRITE_RANGES" | grep -c .)
  wait_for_log_line '^\[data\] replica of .* complete' 30 ||
    die "the data server did not complete the replica after the full copy (see $SERVER_LOG)"
  if [ "$(change_count)" -gt 0 ]; then
    say "the first change records at the data server (sent by the module over its own link):"
    grep -m 3 '^\[data\] change record ' "$SERVER_LOG" | sed 's/^\[data\] /      /' || true
  else
    say "no change record has arrived yet (the copy was quicker than the module's reader)"
  fi
  line=$(grep '^\[data\] replica of .* complete' "$SERVER_LOG" | tail -1)
  say "${line#\[data\] }"
  if [ "$(workloads_done)" -lt "$workloads" ]; then
    say "the workload goes on writing; change records as they arrive:"
  else
    say "the workload ended during the copy; change records as they arrive:"
  fi
  local deadline=$((SECONDS + 120))
  quiet_since=$(date +%s.%N)
  while :; do
    count=$(change_count)
    now=$(date +%s.%N)
    if [ "$count" != "$last" ]; then
      last=$count
      quiet_since=$now
    fi
    text=$(printf '%s; workloads done: %d of %d' "$(change_summary)" "$(workloads_done)" "$workloads")
    [ "$text" = "$shown" ] || printf '\r    %s' "$text"
    shown=$text
    if [ "$(workloads_done)" -ge "$workloads" ] &&
       awk "BEGIN { exit !($now - $quiet_since >= $QUIET_S) }"; then
      break
    fi
    kill -0 "$MODULE_PID" 2>/dev/null || { echo; die "quellmod-host ended (see $MODULE_LOG)"; }
    [ "$SECONDS" -lt "$deadline" ] || { echo; die "the workload or the change stream did not end within 2 minutes"; }
    sleep 0.2
  done
  echo
  grep '^quellmod-host: workload on .* done:' "$MODULE_LOG" | sed 's/^/      /'
  if grep '^quellmod-host: workload on .* done:' "$MODULE_LOG" | grep -v ', 0 failed$' >/dev/null; then
    die "a workload write failed (see $MODULE_LOG)"
  fi
  say "the workload has ended and no change record came for ${QUIET_S} s: the stream has drained"
  line=$(grep '^\[data\] change record ' "$SERVER_LOG" | tail -1 || true)
  [ -z "$line" ] || say "the last: ${line#\[data\] }"
  say "$(grep '^\[data\] change record ' "$SERVER_LOG" | grep -vc ' timestamp 0 ' || true) of the change records" \
      "mark a consistency point (timestamp not 0)"
}

# Waits until a line of the servers' log (one message per line, as written)
# matches the pattern.
wait_for_log_line() {
  local pattern=$1 deadline=$((SECONDS + $2))
  until grep -q -- "$pattern" "$SERVER_LOG"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

verify_replica() {
  local volume=${LOOP#/dev/} image device copy
  image=$SCRATCH/images/$volume
  [ -f "$image" ] || die "the data server holds no image of $volume"
  device=$(sha256sum < "$LOOP" | cut -d' ' -f1)
  copy=$(sha256sum < "$image" | cut -d' ' -f1)
  say "SHA-256 of $LOOP:                $device"
  say "SHA-256 of the data server's replica: $copy"
  [ "$device" = "$copy" ] || die "the replica differs from the device"
  say "the replica (full copy plus the change records in order) is identical to the device; the volume is protected"
  # The workload wrote inside one file's blocks only: the file system is whole.
  e2fsck -fn "${LOOP}p1" > "$SCRATCH/e2fsck.out" 2>&1 || { cat "$SCRATCH/e2fsck.out" >&2; die "e2fsck found faults on ${LOOP}p1"; }
  say "e2fsck -fn ${LOOP}p1: the file system is clean"
  SOURCE_SUM=$device
  say "the agent supervises the module until it is told to stop"
}

stop_task() {
  send_order stop "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"$TASK_ID\"}"
  wait_for_line "packet seq $ORDER_NO, type 3:" 30 || die "no stop reply"
  say "stop order answered; monitoring ended"
}

# Ends quellmod-host in order: it unloads the module and reports anything
# left behind (open devices, memory, bios in flight); it must leave nothing.
stop_module() {
  local pid=$MODULE_PID
  MODULE_PID=""
  if ! stop_process "$pid" quellmod-host || ! grep -q '^quellmod-host: module unloaded cleanly' "$MODULE_LOG"; then
    cat "$MODULE_LOG" >&2
    die "quellmod-host did not end with the module unloaded cleanly"
  fi
  say "quellmod-host ended: module unloaded cleanly, nothing left behind"
}

# The round trip: a second loop device of the same size, empty.
make_target() {
  truncate -s "${SIZE_MIB}M" "$SCRATCH/target.img"
  TARGET=$(losetup -f --show -P "$SCRATCH/target.img")
  say "recovery target $TARGET: ${SIZE_MIB} MiB, empty"
  # The agent reads the mount and device tables through its scratch root:
  # from here on they are the machine's own, so the target guard sees what
  # is really mounted (the source's partition on /boot in the agent's
  # namespace).
  ln -sfn /proc "$SCRATCH/root/proc"
  ln -sfn /sys "$SCRATCH/root/sys"
  ln -sfn /proc/self/mounts "$SCRATCH/root/etc/mtab"
}

order_recovery() {
  local source=${LOOP#/dev/} target=${TARGET#/dev/} reply
  send_order recover "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"$TASK_ID\",\
\"task_type\":\"2\",\"task_mode\":\"1\",\"object_type\":\"0\",\"module_type\":\"8\",\
\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"recover_type\":\"1\",\
\"volumes\":[{\"target_volume\":\"$target\",\"data_source_path\":\"$source\"}],\
\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"$DATA_PORT\",\
\"storage_path\":\"/demo/task$TASK_ID\",\"user_uuid\":\"demo-user\"}"
  say "ordered: recover the copy of $source onto $target (task $TASK_ID)"
  wait_for_line "packet seq $ORDER_NO, type 3:" 30 || die "no start reply (see $SERVER_LOG)"
  reply=$(records | grep "packet seq $ORDER_NO, type 3:" | tail -1)
  json_value "$reply" error_code | grep -qx 0 || die "the recovery was refused: ${reply#*type 3: }"
  say "start reply: error 0; the data server sends the records in a shuffled order"
}

watch_recovery() { watch_task 7 recovery "$TARGET"; }

verify_recovery() {
  local source target
  source=$(sha256sum < "$LOOP" | cut -d' ' -f1)
  target=$(sha256sum < "$TARGET" | cut -d' ' -f1)
  say "SHA-256 of the source $LOOP:  $source"
  say "SHA-256 of the target $TARGET: $target"
  [ "$source" = "$SOURCE_SUM" ] || die "the source changed during the round trip"
  [ "$target" = "$source" ] || die "the recovered device differs from the source"
  say "the source is unchanged and the recovered device is identical to it"
}

# Runs a phase and keeps how long it took (seconds, to the millisecond).
timed() {
  local var=$1 start end
  shift
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  printf -v "$var" '%.3f' "$(awk "BEGIN{print $end - $start}")"
}

backup_phase() { order_backup; watch_backup; }
recovery_phase() { order_recovery; watch_recovery; }

report_times() {
  say "time per phase: backup ${BACKUP_SECONDS} s (data server $(rate_text))," \
      "change stream after the copy until drained ${CHANGES_SECONDS} s," \
      "recovery ${RECOVERY_SECONDS} s (${SIZE_MIB} MiB)"
}

trap cleanup EXIT
trap 'echo; exit 130' INT TERM

check_machine
make_scratch
make_volume
start_servers
start_module
start_agent
timed BACKUP_SECONDS backup_phase
timed CHANGES_SECONDS watch_changes
verify_replica
stop_task
make_target
timed RECOVERY_SECONDS recovery_phase
verify_recovery
stop_module
report_times
say "done"
