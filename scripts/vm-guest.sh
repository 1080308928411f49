#!/bin/sh
# Runs inside the virtual machine that scripts/vm-test.sh boots (busybox sh,
# as root, loopback only). Disks: /dev/vda the protected disk (random data),
# /dev/vdb a small disk with a DOS label and a bootable ext4 or ext3 partition (the
# machine's /boot, so the partition scan of a backup finds a boot disk),
# /dev/vdc a disk nothing monitors, /dev/vdd a disk with a DOS label and one
# partition of random data.
#
#   vm-guest.sh KEYTEXT [verbose]
#
# Loads quellmod, then for each round starts the testkit control and data
# servers on loopback and the production wardlen against them, orders a CDP
# backup while two writers write to the volume (busybox dd with
# conv=notrunc,fsync at random offsets, buffered and O_DIRECT; each round
# first proves that its O_DIRECT writes bypass the page cache) during and
# after the full copy, waits until the writes have stopped and the change
# stream has drained, and compares the data server's replica with the volume
# by SHA-256, and checks every consistency point the module stamped on the
# change records: at each, the replica must be, for each writer, the volume
# after a prefix of the writes it started once the full copy had ended (the
# next one at most in part; testkit-server --check-points). Rounds: /dev/vda in cache mode 1, in cache mode 2, in cache mode
# 2 with the module's data link dropped while the writes go on, /dev/vda in
# cache mode 2 with four writers at once over the same sectors once the copy
# has ended (checked by testkit-server --check-shared-points), and the
# partition /dev/vdd1 in cache mode 1 while the disk around it is written
# too. Every write also goes to a shadow copy of its device in memory; the
# device must equal its shadow (what was written reached the disk), also
# /dev/vdc, written while /dev/vda is monitored, and the volume written while
# the stop order removes monitoring. Last, the module is unloaded while it
# monitors /dev/vda under writes (no write may fail, no thread of it may be
# left) and the kernel log from its load on must hold no warning, oops, BUG,
# sleeping-in-atomic or lockdep report. Lines starting with "figure:" are the
# run's figures; the last line is "vm-guest: OK" or the exit status is not 0.
set -u
KEY=$1
VERBOSE=${2:-}
DISK=/dev/vda
BOOT=/dev/vdb1
OTHER=/dev/vdc
PDISK=/dev/vdd
PART=/dev/vdd1
W=/tmp/vm
# Each start of the servers gets a folder of its own, R: the static busybox
# of the RHEL 6 guest cannot remove a folder (it cannot list one there).
RUNS=0 R=$W/run0
mkdir -p $W $R

say() { echo "==> $*"; }
die() {
  echo "vm-guest: FAILED: $*"
  for f in $R/server.log $R/wardlen.out; do
    [ -f "$f" ] && { echo "--- tail of $f"; tail -n 40 "$f"; }
  done
  for f in /var/log/ozm_agent/korvane_wardlen/*.log /var/log/*/*.log; do
    [ -f "$f" ] && { echo "--- tail of $f"; tail -n 40 "$f"; }
  done
  echo "--- dmesg (tail)"; dmesg | tail -n 60
  exit 1
}
now() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

say "guest up after $(now) s (kernel $(uname -r))"
echo "figure: boot $(now) s"

# The machine as the agent expects it: loopback up, /boot mounted, its
# configuration and work directories, the mount table under /etc/mtab.
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up || die "no loopback"
mkdir -p /boot /etc/ozm_agent/korvane_wardlen /etc/wardlen /var/opt/ozm_agent/korvane_wardlen /var/log /run
[ -e /etc/mtab ] || ln -s /proc/self/mounts /etc/mtab
mount -o ro -t ext4 $BOOT /boot 2>/dev/null || mount -o ro -t ext3 $BOOT /boot || die "cannot mount $BOOT on /boot"
umask 077
echo "$KEY" > /etc/wardlen/aes.key
umask 022
OTHER_SECTORS=$(($(blockdev --getsize64 $OTHER) / 512))
for d in $DISK $OTHER $PART; do
  cp $d $W/shadow-${d##*/} || die "cannot read $d"
done
# The disk around the partition: its first PSTART sectors.
PSTART=$(cat /sys/class/block/${PART##*/}/start)
dd if=$PDISK of=$W/shadow-head bs=512 count=$PSTART 2>/dev/null
check_head() {
  local a b
  sync
  echo 3 > /proc/sys/vm/drop_caches
  a=$(dd if=$PDISK bs=512 count=$PSTART 2>/dev/null | sha256sum | cut -d' ' -f1)
  b=$(sha256sum < $W/shadow-head | cut -d' ' -f1)
  [ "$a" = "$b" ] || die "the sectors of $PDISK before its monitored partition differ from what was written"
  say "not monitored, written during round partition: $PDISK before ${PART##*/} holds every write"
}
use_disk() {
  DISK=$1 VOL=${1##*/}
  SECTORS=$(($(blockdev --getsize64 $DISK) / 512))
}
use_disk /dev/vda

# On the RHEL 6 kernel device-mapper, whose dm_io calls the module makes, is
# a module of its own, loaded first.
if [ -f /dm-mod.ko ] && ! grep -q '^dm_mod ' /proc/modules; then
  insmod /dm-mod.ko || die "insmod dm-mod failed"
fi
# A mark in the kernel log where the module's part begins (2.6.32 logs no
# line of its own for an out-of-tree module's load).
echo "vm-guest: loading quellmod" > /dev/kmsg
insmod /quellmod.ko aes_key="$KEY" || die "insmod failed"
say "quellmod loaded"

# ---- the workload: random writes at random offsets inside sectors FIRST to
# FIRST+SECTORS of a disk, each with dd conv=notrunc,fsync and each also
# applied to the disk's shadow copy: every other one 1 to 64 sectors through
# the page cache, the others 1 to 256 sectors with O_DIRECT in one request
# (direct_write).
# Writes until the file STOPFILE exists, then FINAL more writes. One line per
# write in LOG, "write N FIRST_SECTOR SECTORS CHECKED", where CHECKED is 1
# for a write started once the file CHECKFILE existed; a failed write is a
# line "FAILED ...". Every sector written begins with the tag
# "QMW1 ID N SECTOR " (testkit/point_check.h), so the consistency points can
# be checked against the writes (testkit-server --check-points); ID is unique
# to the writer over the whole run. Writers running at once keep to ranges
# apart.
rnd() { echo $(( (RANDOM * 32768 + RANDOM) % $1 )); }
# direct_write CHUNK DEV FIRST_SECTOR SECTORS: the file CHUNK (SECTORS
# sectors) written to DEV at FIRST_SECTOR with O_DIRECT, in one request of
# exactly its sectors. busybox dd takes a block of less than a page from
# malloc; these kernels refuse O_DIRECT from a buffer not aligned to the
# sector (EINVAL), and dd then silently writes through the page cache, which
# reads the whole 4 KiB block, puts the new sectors in and writes the block
# back on fsync: a write another writer made to that block in between is
# undone on the disk. A block of a page or more comes page-aligned (mmap);
# count_bytes makes the one read and the one write exactly the chunk.
direct_write() {
  dd if="$1" of="$2" bs=131072 iflag=count_bytes count=$(($4 * 512)) seek=$(($3 * 512)) \
      oflag=seek_bytes,direct conv=notrunc,fsync 2>/dev/null
}
# prove_direct DEV SHADOW: shows that direct_write bypasses the page cache
# on DEV, or fails the run: 3 sectors written add exactly 3 sectors written
# and none read to the device's I/O counters (through the page cache, the
# kernel writes the whole 4 KiB block back and reads it first unless it is
# cached). The sectors written are the shadow's own, so the disk's content
# stays as it is; nothing else writes to DEV meanwhile.
prove_direct() {
  local dev=$1 stat=/sys/class/block/${1##*/}/stat off=9 chunk=$W/chunk.proof a b r0 c d e w0 r1 w1 rest
  dd if="$2" of=$chunk bs=512 skip=$off count=3 2>/dev/null
  sync
  read -r a b r0 c d e w0 rest < $stat || die "cannot read $stat"
  direct_write $chunk "$dev" $off 3 || die "the direct write of 3 sectors to $dev failed"
  read -r a b r1 c d e w1 rest < $stat || die "cannot read $stat"
  rm -f $chunk
  [ $((w1 - w0)) = 3 ] && [ $((r1 - r0)) = 0 ] ||
    die "a direct write to $dev went through the page cache: 3 sectors written added $((w1 - w0)) sectors written and $((r1 - r0)) read to $stat"
  say "direct writes to $dev bypass the page cache: 3 sectors written added 3 sectors written, 0 read"
}
tagged_chunk() {  # ID N FIRST_SECTOR SECTORS OUT
  awk -v id="$1" -v n="$2" -v first="$3" -v len="$4" -v seed="$RANDOM$RANDOM" 'BEGIN {
    srand(seed)
    for (i = 0; i < 1100; i++) fill = fill sprintf("%c", 97 + int(rand() * 26))
    for (i = 0; i < len; i++) {
      tag = "QMW1 " id " " n " " (first + i) " "
      printf "%s%s", tag, substr(fill, 1 + int(rand() * 512), 512 - length(tag))
    }
  }' > "$5"
}
workload() {
  local dev=$1 shadow=$2 first=$3 sectors=$4 stopfile=$5 final=$6 log=$7 pause=$8 id=$9 checkfile=${10}
  local n=0 after=0 len off ok checked chunk=$W/chunk.${log##*/}
  : > "$log"
  while :; do
    if [ -e "$stopfile" ]; then
      [ "$after" -ge "$final" ] && break
      after=$((after + 1))
    fi
    checked=0
    [ -e "$checkfile" ] && checked=1
    if [ $((n % 2)) = 0 ]; then len=$((1 + $(rnd 64))); else len=$((1 + $(rnd 256))); fi
    off=$((first + $(rnd $((sectors - len + 1)))))
    tagged_chunk "$id" $((n + 1)) $off $len $chunk
    if [ $((n % 2)) = 0 ]; then
      dd if=$chunk of="$dev" bs=512 seek=$off conv=notrunc,fsync 2>/dev/null; ok=$?
    else
      direct_write $chunk "$dev" $off $len; ok=$?
    fi
    if [ $ok = 0 ]; then
      dd if=$chunk of="$shadow" bs=512 seek=$off conv=notrunc 2>/dev/null
      n=$((n + 1))
      echo "write $n $off $len $checked" >> "$log"
    else
      echo "FAILED write at sector $off, $len sectors" >> "$log"
    fi
    usleep "$pause"
  done
  rm -f $chunk
}
# Logs are named, never globbed: the static busybox of the RHEL 6 guest
# cannot list a directory there, and a glob would silently match nothing.
writes_in() { cat "$@" 2>/dev/null | awk '/^write /{ n++ } END { print n + 0 }'; }
# Waits for the writer processes to end, at most SECONDS.
wait_writers() {  # SECONDS PID...
  local end=$(( $(date +%s) + $1 )) p
  shift
  for p in "$@"; do
    while kill -0 "$p" 2>/dev/null; do
      [ "$(date +%s)" -lt "$end" ] || die "a writer did not end within its time (a write hangs?)"
      sleep 0.1
    done
    wait "$p" 2>/dev/null
  done
}
# Waits until the writers' logs (the glob LOGS, expanded anew each time: a
# writer makes its log once it runs) hold N writes, while the writers PIDS
# (a quoted list) live, at most SECONDS (60 by default).
wait_writes() {  # N "PIDS" "LOGS" [SECONDS]
  local want=$1 pids=$2 logs=$3 end=$(( $(date +%s) + ${4:-60} )) p
  while [ "$(writes_in $logs)" -lt "$want" ]; do
    for p in $pids; do
      kill -0 "$p" 2>/dev/null || [ "$(writes_in $logs)" -ge "$want" ] ||
        die "a writer ended before $want writes: $(cat $logs 2>/dev/null | tail -n 2)"
    done
    [ "$(date +%s)" -lt "$end" ] || die "the writers made fewer than $want writes in ${4:-60} s"
    sleep 0.1
  done
}
failures_in() { cat "$@" 2>/dev/null | awk '/^FAILED/{ n++ } END { print n + 0 }'; }

# The device as the disk holds it (the page cache dropped first) equals the
# shadow copy.
check_shadow() {
  local dev=$1 shadow=$2 what=$3 a b
  sync
  echo 3 > /proc/sys/vm/drop_caches
  a=$(sha256sum < "$dev" | cut -d' ' -f1)
  b=$(sha256sum < "$shadow" | cut -d' ' -f1)
  [ "$a" = "$b" ] || die "$what: $dev differs from what was written to it"
  say "$what: $dev holds every write (SHA-256 $a)"
}

# ---- the servers' log, each message on one line
records() {
  awk '/^\[/ { if (r != "") print r; r = $0; next } { r = r " " $0 } END { if (r != "") print r }' $R/server.log
}
wait_for() {  # PATTERN SECONDS
  local end
  end=$(( $(date +%s) + $2 ))
  while ! records | grep -- "$1" >/dev/null; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    kill -0 "$AGENT" 2>/dev/null || die "wardlen ended"
    sleep 0.2
  done
}
json_value() { printf '%s' "$1" | sed -n "s/.*\"$2\" *: *\"\{0,1\}\([^\",}]*\).*/\1/p"; }
ORDER_NO=0
send_order() {
  local file
  ORDER_NO=$((ORDER_NO + 1))
  file=$(printf '%02d-%s' $ORDER_NO "$1")
  printf '%s\n' "$2" > $R/orders/.$file
  mv $R/orders/.$file $R/orders/$file
}
reply_of() {  # ORDER_NO: the error code of the agent's reply
  wait_for "packet seq $1, type 3:" 60 || die "no reply to order $1"
  json_value "$(records | grep "packet seq $1, type 3:" | tail -n 1)" error_code
}
backup_order() {  # TASK_MODE
  echo "{\"control_type\":\"0\",\"control_code\":\"2\",\"task_id\":\"7\",\"task_type\":\"1\",\"task_mode\":\"$1\",\
\"object_type\":\"0\",\"module_type\":\"8\",\"break_point\":{\"volume_name\":\"\",\"offset\":\"0\"},\"is_cdp\":true,\
\"volumes\":[{\"volume_name\":\"$VOL\"}],\"storage_server_ip\":\"127.0.0.1\",\"storage_server_port\":\"$DATA_PORT\",\
\"storage_path\":\"/vm/task7\",\"user_uuid\":\"vm-user\"}"
}
change_count() { grep -c '^\[data\] change record ' $R/server.log || true; }
stream_count() { grep -c '^\[data\] change stream started' $R/server.log || true; }

start_round() {  # CACHE_MODE
  RUNS=$((RUNS + 1)) R=$W/run$RUNS
  mkdir -p $R/orders $R/images
  ORDER_NO=0
  /usr/bin/testkit-server --port 0 --data-port 0 --key-file /etc/wardlen/aes.key --orders $R/orders \
      --images $R/images --data-rate $((16 << 20)) --ack-records --changes-after-copy --log-changes 1 \
      --save-changes $R/changes.bin > $R/server.log 2>&1 &
  SERVER=$!
  CONTROL_PORT="" DATA_PORT=""
  i=0
  while [ $i -lt 100 ]; do
    CONTROL_PORT=$(sed -n 's/^\[control\] listening on [0-9.]*:\([0-9]*\).*/\1/p' $R/server.log)
    DATA_PORT=$(sed -n 's/^\[data\] listening on [0-9.]*:\([0-9]*\).*/\1/p' $R/server.log)
    [ -n "$CONTROL_PORT" ] && [ -n "$DATA_PORT" ] && break
    kill -0 $SERVER 2>/dev/null || die "testkit-server did not start"
    sleep 0.1; i=$((i + 1))
  done
  [ -n "$DATA_PORT" ] || die "testkit-server gave no ports"
  cat > /etc/ozm_agent/korvane_wardlen/wardlen.conf <<EOF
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
AesKeyFile = /etc/wardlen/aes.key
CacheMode = $1
EOF
  printf 'ServerIP = 127.0.0.1\nClientName = vm-host\nClientUuid = vm-host-uuid\nEnableCrypto = 1\n' \
      > /etc/ozm_agent/cd_agent.conf
  /usr/bin/wardlen > $R/wardlen.out 2>&1 &
  AGENT=$!
  wait_for 'type 1:' 30 || die "wardlen did not hand-shake"
}

stop_process() {  # PID NAME
  local i=0
  kill -TERM "$1" 2>/dev/null || return 0
  while kill -0 "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 200 ] || { kill -KILL "$1"; die "$2 did not stop within 20 s"; }
    sleep 0.1
  done
  wait "$1" 2>/dev/null
}

# One round: the backup under live writes, the replica checked, then the
# task stopped while writes go on.
# Once the writes have stopped: the change stream drains (no new change
# record for 2 s), then the replica catches up with the device (which no
# longer changes, so once equal they stay equal). Sets t3 (when they were
# equal), records and points (change records and consistency points so far).
replica_settles() {  # ROUND_NAME
  local last=-1 quiet=0 c end img dev_sum img_sum
  end=$(( $(date +%s) + 120 ))
  while [ $quiet -lt 10 ]; do
    c=$(change_count)
    if [ "$c" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; last=$c; fi
    [ "$(date +%s)" -lt "$end" ] || die "the change stream did not drain"
    sleep 0.2
  done
  img=$R/images/$VOL
  [ -f "$img" ] || die "the data server holds no image of $VOL: $(ls $R/images)"
  dev_sum=$(sha256sum < $DISK | cut -d' ' -f1)
  end=$(( $(date +%s) + 60 ))
  while :; do
    img_sum=$(sha256sum < "$img" | cut -d' ' -f1)
    [ "$dev_sum" = "$img_sum" ] && break
    [ "$(date +%s)" -lt "$end" ] || break
    sleep 1
  done
  t3=$(now)
  say "SHA-256 of $DISK: $dev_sum"
  say "SHA-256 of the replica: $img_sum"
  [ "$dev_sum" = "$img_sum" ] || die "round $1: the replica differs from the device"
  records=$(change_count)
  points=$(grep '^\[data\] change record ' $R/server.log | grep -vc ' timestamp 0 ' || true)
  [ "$records" -gt 0 ] || die "no change record arrived"
}

# The checker's verdict on a round's consistency points, said; its counts
# of points and of writes checked against them in c and checked, neither of
# which may be 0.
points_checked() {  # ROUND_NAME CHECKER_OUTPUT
  say "round $1: $2"
  c=$(printf '%s' "$2" | sed -n 's/.* \([0-9]*\) consistency points, .*/\1/p')
  checked=$(printf '%s' "$2" | sed -n 's/.* \([0-9]*\) checked writes.*/\1/p')
  [ "${c:-0}" -gt 0 ] && [ "${checked:-0}" -gt 0 ] ||
    die "round $1: no consistency point or no write to check it against: $2"
}

round() {  # NAME CACHE_MODE DROP(0|1) [DEVICE]
  use_disk ${4:-/dev/vda}
  local name=$1 mode=$2 drop=$3 streams HALF WL2 WL OWL t0 t1 t2 t3 code during size rate base end dropped_at total c records points check checked id
  ROUND_NO=$((ROUND_NO + 1))
  id=$((ROUND_NO * 10))
  say "round $name: cache mode $mode$( [ "$drop" = 1 ] && echo ', the module'"'"'s data link dropped midway')"
  prove_direct $DISK $W/shadow-$VOL
  [ "$name" = cache1 ] && prove_direct $OTHER $W/shadow-vdc
  [ "$name" = partition ] && prove_direct $PDISK $W/shadow-head
  # The data server reads the copy at 16 MiB/s, so the copy lasts a few
  # seconds while the workload writes.
  start_round "$mode"
  rm -f $W/stop.$VOL $W/stop.vdc $W/copied.$VOL
  HALF=$((SECTORS / 2))
  workload $DISK $W/shadow-$VOL 0 $HALF $W/stop.$VOL 20 $W/writes.$VOL-1 20000 $((id + 1)) $W/copied.$VOL &
  WL=$!
  workload $DISK $W/shadow-$VOL $HALF $((SECTORS - HALF)) $W/stop.$VOL 20 $W/writes.$VOL-2 30000 $((id + 2)) \
      $W/copied.$VOL &
  WL2=$!
  OWL=""
  if [ "$name" = cache1 ]; then
    # Writes to a disk nothing monitors, while the module hooks /dev/vda.
    workload $OTHER $W/shadow-vdc 0 $OTHER_SECTORS $W/stop.vdc 20 $W/writes.vdc 20000 $((id + 3)) /none &
    OWL=$!
  elif [ "$name" = partition ]; then
    # Writes to the disk around the monitored partition (not the label).
    workload $PDISK $W/shadow-head 64 $((PSTART - 64)) $W/stop.vdc 20 $W/writes.vdc 20000 $((id + 3)) /none &
    OWL=$!
  fi
  t0=$(now)
  send_order backup "$(backup_order 1)"
  [ "$(reply_of 1)" = 0 ] || die "the backup was refused"
  t1=$(now)
  wait_for 'type 2:.*"control_code" *: *"6"' 300 || die "no finish of the full copy"
  t2=$(now)
  # Writes started from here on cannot be in the copy: their consistency
  # points are checked.
  touch $W/copied.$VOL
  code=$(json_value "$(records | grep 'type 2:.*"control_code" *: *"6"' | tail -n 1)" error_code)
  [ "$code" = 0 ] || die "the full copy finished with error $code"
  during=$(writes_in $W/writes.$VOL-1 $W/writes.$VOL-2)
  size=$(blockdev --getsize64 $DISK)
  rate=$(awk -v s="$size" -v t="$(elapsed "$t1" "$t2")" 'BEGIN { printf "%.1f", s / 1048576 / t }')
  say "full copy of $((size / 1048576)) MiB ended after $(elapsed "$t1" "$t2") s ($rate MiB/s); $during writes so far"
  echo "figure: $name copy $(elapsed "$t1" "$t2") s, $rate MiB/s"
  # Real-time transfer on, as the control server asks after the copy.
  send_order realtime "$(backup_order 4)"
  [ "$(reply_of 2)" = 0 ] || die "real-time transfer was refused"
  if [ "$drop" = 1 ]; then
    base=$(change_count)
    end=$(( $(date +%s) + 60 ))
    while [ "$(change_count)" -lt $((base + 10)) ]; do
      [ "$(date +%s)" -lt "$end" ] || die "no change records after the copy"
      sleep 0.2
    done
    streams=$(stream_count)
    kill -USR1 $SERVER
    wait_log_line '^\[data\] change link dropped after' 10 || die "the data server did not drop the module's link"
    say "$(grep '^\[data\] change link dropped after' $R/server.log)"
    dropped_at=$(change_count)
    # The supervision restarts the module's sender over a new link.
    end=$(( $(date +%s) + 60 ))
    while [ "$(stream_count)" -le "$streams" ]; do
      [ "$(date +%s)" -lt "$end" ] || die "the module's sender did not come back after the drop"
      sleep 0.2
    done
    say "the module's sender came back over a new link"
  fi
  touch $W/stop.$VOL $W/stop.vdc
  wait_writers 120 $WL $WL2 $OWL
  total=$(writes_in $W/writes.$VOL-1 $W/writes.$VOL-2)
  [ "$(failures_in $W/writes.$VOL-1 $W/writes.$VOL-2)" = 0 ] || die "a write to $DISK failed: $(grep -h FAILED $W/writes.$VOL-1 $W/writes.$VOL-2 | head -n 1)"
  [ -z "$OWL" ] || [ "$(failures_in $W/writes.vdc)" = 0 ] || die "a write to $OTHER failed"
  say "workload ended: $total writes ($during up to the copy's end)"
  replica_settles $name
  # Every record with a time stamp: the replica then is a state the disk
  # passed through (for each writer, a prefix of its writes made after the
  # copy, the next one at most in part).
  check=$(/usr/bin/testkit-server --check-points $R/changes.bin $((id + 1)):$W/writes.$VOL-1 \
      $((id + 2)):$W/writes.$VOL-2 2>&1) || die "round $name: consistency points: $check"
  points_checked $name "$check"
  echo "figure: $name consistency points checked $c against $checked writes made after the copy"
  say "round $name: the replica equals the device; $records change records, $points consistency points"
  echo "figure: $name writes $total ($during by the copy's end), change records $records, consistency points $points, replica equal to the device $(elapsed "$t2" "$t3") s after the copy ended"
  [ "$drop" = 1 ] && echo "figure: $name change records after the drop $((records - dropped_at))"
  check_shadow $DISK $W/shadow-$VOL "round $name"
  [ "$name" = cache1 ] && check_shadow $OTHER $W/shadow-vdc "not monitored, written during round $name"
  [ "$name" = partition ] && check_head

  # The task stopped (monitoring removed) while writes go on.
  rm -f $W/stop.$VOL
  workload $DISK $W/shadow-$VOL 0 $HALF $W/stop.$VOL 10 $W/writes-stop.$VOL-1 20000 $((id + 4)) /none &
  WL=$!
  workload $DISK $W/shadow-$VOL $HALF $((SECTORS - HALF)) $W/stop.$VOL 10 $W/writes-stop.$VOL-2 30000 \
      $((id + 5)) /none &
  WL2=$!
  wait_writes 3 "$WL $WL2" "$W/writes-stop.$VOL-1 $W/writes-stop.$VOL-2"
  send_order stop '{"control_type":"0","control_code":"3","task_id":"7"}'
  [ "$(reply_of 3)" = 0 ] || die "the stop order was refused"
  touch $W/stop.$VOL
  wait_writers 120 $WL $WL2
  [ "$(failures_in $W/writes-stop.$VOL-1 $W/writes-stop.$VOL-2)" = 0 ] || die "a write during the removal of monitoring failed"
  say "$(writes_in $W/writes-stop.$VOL-1 $W/writes-stop.$VOL-2) writes while monitoring was removed, none failed"
  check_shadow $DISK $W/shadow-$VOL "monitoring removed during round $name"
  stop_process $AGENT wardlen
  stop_process $SERVER testkit-server
  # Memory back for the next round (the guest's files are in RAM).
  rm -f $R/images/$VOL $R/changes.bin
}
# Writers at once over shared sectors: like workload, but every write goes
# with O_DIRECT in one request (through the page cache, a write-back of one
# writer's page could carry another's older sector), even-numbered ones as
# whole 4 KiB blocks (copied in data caching), odd ones any sectors (changes
# read back), with no shadow copy (the order of writes in flight together is
# the disk's to choose). Each log line ends with the moments the write was
# issued and had returned, in hundredths of a second of uptime, for
# testkit-server --check-shared-points.
shared_workload() {  # DEV FIRST SECTORS STOPFILE LOG ID
  local dev=$1 first=$2 sectors=$3 stopfile=$4 log=$5 id=$6
  local n=0 len off ok up0 up1 rest chunk=$W/chunk.${5##*/}
  : > "$log"
  while [ ! -e "$stopfile" ]; do
    if [ $((n % 2)) = 0 ]; then
      len=$((8 * (1 + $(rnd 8))))
      off=$((first + 8 * $(rnd $(((sectors - len) / 8 + 1)))))
    else
      len=$((1 + $(rnd 64)))
      off=$((first + $(rnd $((sectors - len + 1)))))
    fi
    tagged_chunk "$id" $((n + 1)) $off $len $chunk
    read -r up0 rest < /proc/uptime
    direct_write $chunk "$dev" $off $len; ok=$?
    read -r up1 rest < /proc/uptime
    if [ $ok = 0 ]; then
      n=$((n + 1))
      echo "write $n $off $len 1 ${up0%.*}${up0#*.} ${up1%.*}${up1#*.}" >> "$log"
    else
      echo "FAILED write at sector $off, $len sectors" >> "$log"
    fi
  done
  rm -f $chunk
}

# A round of several writers at once over the same sectors of /dev/vda in
# cache mode 2, begun once the full copy has ended: the replica must equal
# the device, and at every consistency point be a state the disk passed
# through (testkit-server --check-shared-points).
shared_round() {  # WRITERS
  use_disk /dev/vda
  local writers=$1 name=shared i pids logs args t2 t3 total records points check c checked id
  ROUND_NO=$((ROUND_NO + 1))
  id=$((ROUND_NO * 10))
  say "round $name: cache mode 2, $writers writers at once over sectors 0 to 255 of $DISK"
  prove_direct $DISK $W/shadow-$VOL
  start_round 2
  rm -f $W/stop.$VOL
  send_order backup "$(backup_order 1)"
  [ "$(reply_of 1)" = 0 ] || die "the backup was refused"
  wait_for 'type 2:.*"control_code" *: *"6"' 300 || die "no finish of the full copy"
  c=$(json_value "$(records | grep 'type 2:.*"control_code" *: *"6"' | tail -n 1)" error_code)
  [ "$c" = 0 ] || die "the full copy finished with error $c"
  send_order realtime "$(backup_order 4)"
  [ "$(reply_of 2)" = 0 ] || die "real-time transfer was refused"
  t2=$(now)
  pids="" logs="" args=""
  i=1
  while [ $i -le "$writers" ]; do
    shared_workload $DISK 0 256 $W/stop.$VOL $W/writes-shared.$VOL-$i $((id + i)) &
    pids="$pids $!" logs="$logs $W/writes-shared.$VOL-$i" args="$args $((id + i)):$W/writes-shared.$VOL-$i"
    i=$((i + 1))
  done
  # Under emulation each writer makes a few writes a second.
  wait_writes 80 "$pids" "$logs" 300
  touch $W/stop.$VOL
  wait_writers 120 $pids
  [ "$(failures_in $logs)" = 0 ] || die "a write to $DISK failed: $(cat $logs | grep FAILED | head -n 1)"
  total=$(writes_in $logs)
  say "workload ended: $total writes by $writers writers"
  replica_settles $name
  check=$(/usr/bin/testkit-server --check-shared-points $R/changes.bin $args 2>&1) ||
    die "round $name: consistency points: $check"
  points_checked $name "$check"
  echo "figure: $name consistency points checked $c against $checked writes of $writers writers at once"
  say "round $name: the replica equals the device; $records change records, $points consistency points"
  echo "figure: $name writes $total, change records $records, consistency points $points, replica equal to the device $(elapsed "$t2" "$t3") s after real-time transfer began"
  send_order stop '{"control_type":"0","control_code":"3","task_id":"7"}'
  [ "$(reply_of 3)" = 0 ] || die "the stop order was refused"
  stop_process $AGENT wardlen
  stop_process $SERVER testkit-server
  # The later rounds compare the disk with its shadow: it now holds what
  # the writers left.
  cp $DISK $W/shadow-$VOL || die "cannot read $DISK"
  rm -f $R/images/$VOL $R/changes.bin
}
wait_log_line() {
  local end
  end=$(( $(date +%s) + $2 ))
  until grep -q -- "$1" $R/server.log; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}

ROUND_NO=0
round cache1 1 0
round cache2 2 0
round drop 2 1
shared_round 4
round partition 1 0 $PART
use_disk /dev/vda

# Last, the module unloaded while it monitors the disk and writes go on: the
# agent is killed after the full copy (so it cannot remove monitoring), and
# the unload itself removes it.
say "unload: the module unloaded while it monitors $DISK under writes"
prove_direct $DISK $W/shadow-vda
start_round 2
send_order backup "$(backup_order 1)"
[ "$(reply_of 1)" = 0 ] || die "the backup was refused"
wait_for 'type 2:.*"control_code" *: *"6"' 300 || die "no finish of the full copy"
kill -KILL $AGENT
wait $AGENT 2>/dev/null
dmesg | grep -E 'St(art|op) monitor for task' | tail -n 1 | grep -q 'Start monitor' ||
  die "the module no longer monitors $DISK after the agent was killed"
HALF=$((SECTORS / 2))
rm -f $W/stop.vda
workload $DISK $W/shadow-vda 0 $HALF $W/stop.vda 10 $W/writes-unload.vda-1 20000 91 /none &
WL=$!
workload $DISK $W/shadow-vda $HALF $((SECTORS - HALF)) $W/stop.vda 10 $W/writes-unload.vda-2 30000 92 /none &
WL2=$!
wait_writes 6 "$WL $WL2" "$W/writes-unload.vda-1 $W/writes-unload.vda-2"
rmmod quellmod || die "rmmod failed while the module monitored $DISK"
touch $W/stop.vda
wait_writers 120 $WL $WL2
[ "$(failures_in $W/writes-unload.vda-1 $W/writes-unload.vda-2)" = 0 ] || die "a write during the module's unload failed"
say "$(writes_in $W/writes-unload.vda-1 $W/writes-unload.vda-2) writes around the unload, none failed"
check_shadow $DISK $W/shadow-vda "module unloaded under writes"
stop_process $SERVER testkit-server
lsmod | grep -q quellmod && die "quellmod still loaded"
# Every process number is looked at (the static busybox of the RHEL 6 guest
# cannot list a directory there, so neither ps nor a glob over /proc would
# see a thread, and 2.6.32 has no /proc/PID/comm).
pid_max=$(cat /proc/sys/kernel/pid_max)
left="" p=1
while [ $p -le $pid_max ]; do
  if [ -r /proc/$p/stat ] && read -r stat < /proc/$p/stat 2>/dev/null; then
    case "$stat" in "$p (cdp_"*) left="$left ${stat%%)*})" ;; esac
  fi
  p=$((p + 1))
done
[ -z "$left" ] || die "threads of the module are left after its unload: $left"
say "quellmod unloaded"
# The kernel log from the module's load on.
dmesg | sed -n '/vm-guest: loading quellmod/,$p' > $W/dmesg.txt
[ -s $W/dmesg.txt ] || die "the kernel log does not show the module's load"
if grep -E 'WARNING:|Oops|BUG|general protection|Kernel panic|soft lockup|hard LOCKUP|INFO: |sleeping function called from invalid context|possible (recursive|circular|irq) lock|inconsistent lock state|lockdep|Call Trace' $W/dmesg.txt; then
  echo "--- dmesg"; cat $W/dmesg.txt
  die "the kernel log holds a warning, oops, BUG or lockdep report"
fi
say "kernel log: no warning, oops, BUG, sleeping-in-atomic or lockdep report"
say "the module's own warnings and errors in the kernel log (a dropped or restarted data link shows here):"
grep -E 'cdp (warning|error)' $W/dmesg.txt || echo "  (none)"
grep -E 'cdp|quellmod' $W/dmesg.txt | tail -n 4
if [ "$VERBOSE" = verbose ]; then
  echo "--- the kernel log from the module's load on"
  cat $W/dmesg.txt
fi
echo "figure: total in guest $(now) s"
echo "device-sha256 vda $(sha256sum < $DISK | cut -d' ' -f1)"
echo "device-sha256 vdc $(sha256sum < $OTHER | cut -d' ' -f1)"
echo "device-sha256 vdd $(sha256sum < $PDISK | cut -d' ' -f1)"
echo "vm-guest: OK"
