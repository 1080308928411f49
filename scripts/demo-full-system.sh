#!/usr/bin/env bash
# A full-system recovery, watched from start to end on this machine. A source
# disk (a loop device) stands for a server's system disk: a DOS label with
# boot code, an ext4 /boot, an XFS root file system and a swap partition. The
# real agent (its test-bed build) backs its three partitions up to the
# testkit data server; the backup's start message carries the agent's
# partition-scan document, which the data server keeps. Then a full-system
# recovery onto a second loop disk that holds another partition table: the
# agent rebuilds the source's layout there from the document, writes each
# volume into its recreated partition, repairs the XFS file system and runs
# the boot repair for the target disk (the project's stand-in for the repair
# program, which records what it was given). The disks are compared at the
# end: byte for byte outside the XFS volume, which its repair rewrites (its
# log), and that one by its files and a clean xfs_repair check.
#
#   scripts/demo-full-system.sh   (as root)
#
# Settings (environment): WARDLEN_BUILD_DIR (default build/). Needs root
# (loop devices). The agent runs in a mount namespace of its own, so the XFS
# repair's mount never reaches the machine. The agent's lister is a wrapper
# that reports the source's partitions mounted on /boot and / (they are not
# mounted anywhere): that is what makes the source the system disk of the
# scan. Everything it makes (loop devices, processes, scratch directory)
# goes away when it ends, also when interrupted.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${WARDLEN_BUILD_DIR:-$REPO/build}
MIB=$((1024 * 1024))
SIZE_MIB=400
SYS_START_MIB=33
SYS_END_MIB=365

SCRATCH=""
SOURCE=""
TARGET=""
SERVER_PID=""
AGENT_PID=""
SERVER_LOG=""
CONTROL_PORT=""
DATA_PORT=""
ORDER_NO=0

. "$REPO/scripts/demo-lib.sh"

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "$AGENT_PID" ] && { stop_process "$AGENT_PID" wardlen || true; }
  [ -n "$SERVER_PID" ] && { stop_process "$SERVER_PID" testkit-server || true; }
  detach_loops "$TARGET" "$SOURCE"
  if [ -n "$SCRATCH" ]; then
    if [ "$rc" -ne 0 ] && [ -n "${DEMO_KEEP_LOGS:-}" ]; then
      cp "$SCRATCH"/*.log "$SCRATCH"/*.out "$DEMO_KEEP_LOGS"/ 2>/dev/null || true
      cp -r "$SCRATCH/root/var/log" "$DEMO_KEEP_LOGS"/ 2>/dev/null || true
    fi
    rm -rf "$SCRATCH"
  fi
  exit "$rc"
}

check_machine() {
  [ "$(id -u)" -eq 0 ] || die "run as root (loop devices)"
  local targets=(wardlen-testbed testkit-server)
  if [ ! -x "$BUILD/src/wardlen-testbed" ] || [ ! -x "$BUILD/testkit/testkit-server" ]; then
    say "building ${targets[*]} in $BUILD"
    "$REPO/scripts/install-deps.sh"
    cmake -S "$REPO" -B "$BUILD" -G Ninja >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}"
  elif [ -f "$BUILD/build.ninja" ]; then
    cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}" >/dev/null || die "the build in $BUILD failed"
  fi
  local tool
  for tool in losetup partx unshare parted mkfs.ext4 mkfs.xfs mkswap xfs_repair e2fsck blkid sha256sum; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
  done
}

make_scratch() {
  SCRATCH=$(mktemp -d /tmp/wardlen-full-system.XXXXXX)
  chmod 0700 "$SCRATCH"
  mkdir -p "$SCRATCH/root/etc/ozm_agent/korvane_wardlen" "$SCRATCH/root/etc/wardlen" \
           "$SCRATCH/root/var/opt/ozm_agent/korvane_wardlen" "$SCRATCH/orders" "$SCRATCH/stored" "$SCRATCH/mnt"
  install -m 0600 /dev/null "$SCRATCH/root/etc/wardlen/aes.key"
  od -An -tx1 -N16 /dev/urandom | tr -d ' \n' > "$SCRATCH/root/etc/wardlen/aes.key"
  echo >> "$SCRATCH/root/etc/wardlen/aes.key"
  # The target guard reads the machine's mount, swap and device tables.
  ln -s /proc "$SCRATCH/root/proc"
  ln -s /sys "$SCRATCH/root/sys"
  ln -s /proc/self/mounts "$SCRATCH/root/etc/mtab"
}

loop_disk() {
  local img=$1
  truncate -s "${SIZE_MIB}M" "$img"
  parted -s "$img" mklabel msdos mkpart primary 1MiB 2MiB 2>/dev/null
  losetup -f --show -P "$img"
}

# Files on a file system, written in a mount namespace of this script's own.
fill() {
  local dev=$1 what=$2
  unshare -m --propagation private sh -c '
    mount "$0" "$1" && head -c 3000000 /dev/urandom > "$1/kernel" && mkdir "$1/etc" &&
    echo "$2" > "$1/etc/fstab" && umount "$1"' "$dev" "$SCRATCH/mnt" "$what"
}

make_disks() {
  SOURCE=$(loop_disk "$SCRATCH/source.img")
  parted -s "$SOURCE" mklabel msdos mkpart primary 1MiB ${SYS_START_MIB}MiB \
      mkpart primary ${SYS_START_MIB}MiB ${SYS_END_MIB}MiB mkpart primary ${SYS_END_MIB}MiB 397MiB set 1 boot on 2>/dev/null
  partx -u "$SOURCE"
  local p
  for p in 1 2 3; do [ -b "${SOURCE}p$p" ] || die "no device node for ${SOURCE}p$p"; done
  mkfs.ext4 -q -F "${SOURCE}p1" >/dev/null
  mkfs.xfs -q -f "${SOURCE}p2" >/dev/null
  mkswap -q "${SOURCE}p3" >/dev/null
  fill "${SOURCE}p1" "the /boot of the source"
  fill "${SOURCE}p2" "the root of the source"
  head -c 440 /dev/urandom | dd of="$SOURCE" conv=notrunc,fsync status=none
  say "source disk $SOURCE: DOS label with boot code; ${SOURCE}p1 ext4 /boot, ${SOURCE}p2 XFS /, ${SOURCE}p3 swap"

  TARGET=$(loop_disk "$SCRATCH/target.img")
  parted -s "$TARGET" mklabel msdos mkpart primary 4MiB 200MiB mkpart primary 200MiB 300MiB 2>/dev/null
  partx -u "$TARGET"
  say "target disk $TARGET: another table ($(parted -sm "$TARGET" unit MiB print | tail -n +3 | cut -d: -f1-3 | tr '\n' ' '))"

  # The agent's lister: the source's partitions as the running system has them.
  cat > "$SCRATCH/lister" <<EOF
#!/bin/sh
if [ "\$1" = "-J" ] && [ "\$#" -eq 2 ]; then
  case "\$2" in
    ${SOURCE}p1) echo '{"blockdevices":[{"name":"${SOURCE#/dev/}p1","type":"part","mountpoint":"/boot"}]}'; exit 0 ;;
    ${SOURCE}p2) echo '{"blockdevices":[{"name":"${SOURCE#/dev/}p2","type":"part","mountpoint":"/"}]}'; exit 0 ;;
  esac
fi
exec "$REPO/scripts/bl_lsblk" "\$@"
EOF
  chmod 0755 "$SCRATCH/lister"
}

start_servers() {
  SERVER_LOG=$SCRATCH/servers.log
  "$BUILD/testkit/testkit-server" --port 0 --key-file "$SCRATCH/root/etc/wardlen/aes.key" \
      --orders "$SCRATCH/orders" --data-port 0 --images "$SCRATCH/stored" --stored "$SCRATCH/stored" \
      --kernel-stand-in > "$SERVER_LOG" 2>&1 &
  SERVER_PID=$!
  local i
  for i in $(seq 1 100); do
    CONTROL_PORT=$(sed -n 's/^\[control\] listening on [0-9.]*:\([0-9]*\).*/\1/p' "$SERVER_LOG")
    DATA_PORT=$(sed -n 's/^\[data\] listening on [0-9.]*:\([0-9]*\).*/\1/p' "$SERVER_LOG")
    if [ -n "$CONTROL_PORT" ] && [ -n "$DATA_PORT" ]; then break; fi
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$SERVER_LOG" >&2; die "testkit-server did not start"; }
    sleep 0.1
  done
  [ -n "$CONTROL_PORT" ] && [ -n "$DATA_PORT" ] || die "testkit-server gave no ports"
  say "control server on 127.0.0.1:$CONTROL_PORT, data server on 127.0.0.1:$DATA_PORT, kernel module stand-in"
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
  unshare -m --propagation private \
      env WARDLEN_TESTBED_ROOT="$root" WARDLEN_TESTBED_SCAN_DEVICES="$SOURCE" \
      WARDLEN_TESTBED_LISTER="$SCRATCH/lister" \
      WARDLEN_TESTBED_FIX_GRUB="$REPO/testkit/tools/fix_grub_stand_in" FIX_GRUB_STAND_IN_LOG="$SCRATCH/fix_grub.log" \
      "$BUILD/src/wardlen-testbed" > "$SCRATCH/wardlen.out" 2>&1 &
  AGENT_PID=$!
  wait_for_line 'type 1:' 15 || die "the agent did not hand-shake (see $SCRATCH/wardlen.out)"
  say "wardlen-testbed (pid $AGENT_PID) connected and hand-shook, encryption on"
}

records() {
  awk '/^\[/ { if (r != "") print r; r = $0; next } { r = r " " $0 } END { if (r != "") print r }' "$SERVER_LOG"
}

wait_for_line() {
  local pattern=$1 seconds=$2 i
  for i in $(seq 1 $((seconds * 10))); do
    records | grep -- "$pattern" >/dev/null && return 0
    kill -0 "$AGENT_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

json_value() {
  printf '%s' "$1" | sed -n "s/.*\"$2\" *: *\"\{0,1\}\([^\",}]*\).*/\1/p"
}

send_order() {
  ORDER_NO=$((ORDER_NO + 1))
  local name
  name=$(printf '%02d-%s' "$ORDER_NO" "$1")
  printf '%s\n' "$2" > "$SCRATCH/orders/.$name"
  mv "$SCRATCH/orders/.$name" "$SCRATCH/orders/$name"
}

# The error code of a task's finish on the control link (6 backup, 7 recovery).
wait_finish() {
  local code=$1 seconds=$2 line
  wait_for_line "type 2:.*\"control_code\" *: *\"$code\"" "$seconds" || die "no finish (see $SERVER_LOG)"
  line=$(records | grep "type 2:.*\"control_code\" *: *\"$code\"" | tail -1)
  json_value "$line" error_code
}

common_fields() {
  echo "\"task_mode\":\"1\",\"module_type\":\"8\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\
\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"$DATA_PORT\",\"storage_path\":\"/demo/system\",\
\"user_uuid\":\"demo-user\""
}

backup() {
  local s=${SOURCE#/dev/}
  send_order backup "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"7\",\"task_type\":\"1\",\
\"object_type\":\"1\",$(common_fields),\"is_cdp\":true,\"volumes\":[{\"volume_name\":\"${s}p1\"},\
{\"volume_name\":\"${s}p2\"},{\"volume_name\":\"${s}p3\"}]}"
  say "ordered: back up ${s}p1, ${s}p2 and ${s}p3 (the scan document goes with the start)"
  local code
  code=$(wait_finish 6 300)
  [ "$code" = 0 ] || die "the backup ended with $code"
  send_order stop "{\"control_type\":\"0\",\"control_code\":\"3\",\"task_id\":\"7\"}"
  wait_for_line "packet seq $ORDER_NO, type 3:" 30 || die "no stop reply"
  say "backup done: $(ls "$SCRATCH/stored" | tr '\n' ' ')on the data server"
}

recover() {
  local s=${SOURCE#/dev/} t=${TARGET#/dev/} p volumes=""
  for p in 1 2 3; do
    volumes="$volumes${volumes:+,}{\"target_volume\":\"${s}p$p\",\"data_source_path\":\"${s}p$p\"}"
  done
  send_order recovery "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"8\",\"task_type\":\"2\",\
\"object_type\":\"1\",$(common_fields),\"recover_type\":\"1\",\"rebuild_flag\":\"1\",\
\"recovery_disk_list\":[{\"source_disk_name\":\"$s\",\"target_disk_name\":\"$t\"}],\"volumes\":[$volumes]}"
  say "ordered: full-system recovery of $s onto $t (rebuild requested)"
  local code
  code=$(wait_finish 7 600)
  if [ "$code" = 7043 ] && grep -rqs "Rebuilding partition tables is not available" "$SCRATCH/root/var/log"; then
    die "the recovery ended with 7043: the partition-table rebuild is not in this build yet"
  fi
  [ "$code" = 0 ] || die "the recovery ended with $code (agent log under $SCRATCH/root/var/log)"
  say "recovery finished with 0"
}

sum() { dd if="$1" bs=1M iflag=skip_bytes,count_bytes skip="$2" count=$(($3 - $2)) status=none | sha256sum | cut -c1-16; }

files_of() {
  unshare -m --propagation private sh -c \
    'mount -o "$1" "$0" "$2" && cd "$2" && find . -type f | sort | xargs -r sha256sum; cd /; umount "$2"' \
    "$1" "$2" "$SCRATCH/mnt"
}

verify() {
  local a b end=$((SIZE_MIB * MIB)) s0=$((SYS_START_MIB * MIB)) s1=$((SYS_END_MIB * MIB))
  say "partition table of $TARGET now:"
  parted -s "$TARGET" unit s print | sed -n '/^Number/,$p' | sed 's/^/      /'
  a=$(sum "$SOURCE" 0 "$s0"); b=$(sum "$TARGET" 0 "$s0")
  say "bytes 0 to $SYS_START_MIB MiB (boot code, table, /boot): source $a, target $b"
  [ "$a" = "$b" ] || die "they differ"
  a=$(sum "$SOURCE" "$s1" "$end"); b=$(sum "$TARGET" "$s1" "$end")
  say "bytes $SYS_END_MIB MiB to the end (swap): source $a, target $b"
  [ "$a" = "$b" ] || die "they differ"
  e2fsck -fn "${TARGET}p1" >/dev/null 2>&1 || die "e2fsck finds faults on ${TARGET}p1"
  xfs_repair -n "${TARGET}p2" >/dev/null 2>&1 || die "xfs_repair -n finds faults on ${TARGET}p2"
  a=$(files_of "${SOURCE}p2" ro,norecovery | sha256sum | cut -c1-16)
  b=$(files_of "${TARGET}p2" ro | sha256sum | cut -c1-16)
  say "XFS root, repaired after writing: e2fsck and xfs_repair -n clean; its files: source $a, target $b"
  [ "$a" = "$b" ] || die "the files differ"
  [ -s "$SCRATCH/fix_grub.log" ] || die "the boot repair did not run"
  say "boot repair ran with: $(cat "$SCRATCH/fix_grub.log") (the target disk and its recreated root)"
}

trap cleanup EXIT
trap 'echo; exit 130' INT TERM

check_machine
make_scratch
make_disks
start_servers
start_agent
backup
recover
verify
say "done"
