#!/usr/bin/env bash
# The kernel module quellmod in a real kernel: boots the RHEL 7.9 kernel
# beside the repository (../shared/kernels/vm, see its README), or with
# "rhel6" the RHEL 6.8 kernel (../shared/kernels/vm6), under qemu and,
# inside it, backs a virtio disk up with the production wardlen, the testkit
# control and data servers on the guest's loopback and the module built with
# its Kbuild against that kernel, while a workload writes to the disk
# (scripts/vm-guest.sh says what is checked in the guest). Afterwards the
# disk images are compared here with what the guest last read from them, so
# every write the guest made is known to have reached the disk. The kernel
# checks the module's own slab caches (red zones, poisoning, double frees:
# slub_debug; RHEL 7 only, the RHEL 6 kernel has SLAB), and any report of it
# fails the run.
#   scripts/vm-test.sh [rhel7|rhel6]
# Programs in the RHEL 6 guest are linked statically (Debian's dynamic loader
# does not run on 2.6.32): wardlen and testkit-server are built for it in
# build-vm6/ against the archives of scripts/vm6-static-deps.sh, which also
# gives a static lsblk.
# Settings (environment): VM_DISK_MIB (size of the protected disk, default
# 32), WARDLEN_BUILD_DIR (default build/, build-vm6/ for rhel6; wardlen and
# testkit-server are built there when missing or stale), VM_KEEP=DIR (keeps the guest's output and the
# kernel console there, and the guest's output then holds the kernel log from
# the module's load on). Where the shared kernel folder is not present it says
# so and succeeds (and writes why to the file CHECK_SKIPPED_NOTE names, if
# set). The work here on the host has time limits, as the guest has: a
# fetch or build that hangs fails the step, named.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)
variant=${1:-rhel7}
case "$variant" in
  rhel7) step=vm; vm=$(dirname "$repo")/shared/kernels/vm; runner=run-in-vm.sh; label="RHEL 7.9"
         build=${WARDLEN_BUILD_DIR:-$repo/build}; append="slub_debug=FZPU,cdp"; bootfs=ext4 ;;
  rhel6) step=vm6; vm=$(dirname "$repo")/shared/kernels/vm6; runner=run-in-vm6.sh; label="RHEL 6.8"
         build=${WARDLEN_BUILD_DIR:-$repo/build-vm6}; append=""
         # That kernel has ext3 built in, not ext4.
         bootfs=ext3 ;;
  *) echo "vm-test.sh: unknown kernel '$variant' (rhel7, rhel6)" >&2; exit 2 ;;
esac
disk_mib=${VM_DISK_MIB:-32}

# What is missing is named: the folder, or in it the kernel image, its
# runner, the module's builder.
missing=""
if [ ! -d "$vm" ]; then
  missing=", the folder $vm"
else
  [ -r "$vm/bzImage" ] || missing="$missing, the kernel image $vm/bzImage"
  [ -x "$vm/$runner" ] || missing="$missing, the runner $vm/$runner"
  [ -x "$vm/build-module.sh" ] || missing="$missing, the module's builder $vm/build-module.sh"
fi
if [ -n "$missing" ]; then
  reason="no bootable kernel (not found: ${missing#, }); the module was not run in a real $label kernel"
  echo "$step: SKIPPED: $reason"
  # scripts/check.sh shows the step as skipped, with this reason.
  [ -z "${CHECK_SKIPPED_NOTE:-}" ] || echo "$reason" > "$CHECK_SKIPPED_NOTE"
  exit 0
fi
for tool in qemu-system-x86_64 busybox cpio parted mke2fs strip; do
  command -v "$tool" >/dev/null || { echo "$step: FAILED: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quellmod-vm.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# bounded LIMIT WHAT COMMAND...: COMMAND, stopped (with what it started)
# after LIMIT seconds; one that ran out of time is named.
bounded() {
  local limit=$1 what=$2 rc=0
  shift 2
  timeout -k 10 "$limit" "$@" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "$step: $what did not finish within $limit s" >&2
  fi
  return "$rc"
}
started=$(date +%s.%N)
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

echo "=== the programs (in $build)"
extra_files=()
lsblk_bin=$(command -v lsblk)
if [ "$variant" = rhel6 ]; then
  static=$(bounded 3000 "scripts/vm6-static-deps.sh" "$repo/scripts/vm6-static-deps.sh") || { echo "$step: FAILED: the static libraries did not build"; exit 1; }
  # pkg-config's answers are cached: a new prefix needs a fresh configuration.
  grep -qxF "WARDLEN_STATIC_DEPS:PATH=$static" "$build/CMakeCache.txt" 2>/dev/null || rm -f "$build/CMakeCache.txt"
  bounded 300 "cmake's configuration of $build" cmake -S "$repo" -B "$build" -G Ninja \
      -DWARDLEN_STATIC_DEPS="$static" -DWARDLEN_TESTS=OFF -DWARDLEN_BENCH=OFF >/dev/null
  lsblk_bin=$static/bin/lsblk
  # quellmod takes its dm_io calls from device-mapper, a module of that kernel.
  extra_files+=(--file "$vm/dm-mod.ko:/dm-mod.ko")
elif [ ! -f "$build/build.ninja" ]; then
  bounded 300 "cmake's configuration of $build" cmake -S "$repo" -B "$build" -G Ninja >/dev/null
fi
# Quiet when it works; what went wrong is shown when it does not.
bounded 2700 "the build of wardlen and testkit-server" \
    cmake --build "$build" -j "$(nproc)" --target wardlen testkit-server > "$scratch/build.log" 2>&1 ||
  { tail -n 40 "$scratch/build.log"; echo "$step: FAILED: wardlen and testkit-server did not build"; exit 1; }
# Without their debug sections: the initramfs is smaller and unpacks sooner.
mkdir -p "$scratch/bin"
strip --strip-debug -o "$scratch/bin/wardlen" "$build/src/wardlen"
strip --strip-debug -o "$scratch/bin/testkit-server" "$build/testkit/testkit-server"
if [ "$variant" = rhel6 ]; then
  for p in wardlen testkit-server; do
    file "$scratch/bin/$p" | grep -q 'statically linked' || { echo "$step: FAILED: $p is not statically linked"; exit 1; }
  done
fi

echo "=== quellmod against the VM's kernel"
for d in kernel/block_filter third_libs_code/simple_aes cdp_kernel_interface; do
  mkdir -p "$scratch/src/$d"
  for f in "$repo/$d"/Kbuild "$repo/$d"/*.c "$repo/$d"/*.h; do
    [ -f "$f" ] && cp "$f" "$scratch/src/$d/"
  done
done
# The VM's build tree is unpacked into a cache of its own: its archive has the
# same name as the shared RHEL 7 tree's, and the builder keeps one unpacked
# version per name, so a shared cache would unpack and remove them in turn
# (and pull a tree away from a kbuild running at the same time).
vm_cache=${KERNEL_TREES_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rhel-kernel-trees}-$step
if ! KERNEL_TREES_CACHE="$vm_cache" BUILD_LOG="$scratch/kbuild.log" bounded 1200 "the module's build" \
    "$vm/build-module.sh" "$variant" "$scratch/src/kernel/block_filter" > "$scratch/kbuild.out" 2>&1; then
  cat "$scratch/kbuild.out"
  echo "$step: FAILED: the module did not build against the VM's kernel"
  exit 1
fi
tail -n 1 "$scratch/kbuild.out"

echo "=== disks"
# The protected disk: random data. The boot disk: a DOS label with one
# bootable ext4 (RHEL 6: ext3) partition (the guest's /boot). A third disk nothing monitors,
# a fourth whose partition is protected.
head -c $((disk_mib << 20)) /dev/urandom > "$scratch/vda.img"
truncate -s 8M "$scratch/vdb.img"
parted -s "$scratch/vdb.img" mklabel msdos mkpart primary "$bootfs" 1MiB 100% set 1 boot on
mke2fs -q -F -t "$bootfs" "$scratch/boot.fs" 7M
dd if="$scratch/boot.fs" of="$scratch/vdb.img" bs=1M seek=1 conv=notrunc status=none
head -c $((4 << 20)) /dev/urandom > "$scratch/vdc.img"
# A disk with a DOS label and one partition of 16 MiB random data from 1 MiB.
head -c $((17 << 20)) /dev/urandom > "$scratch/vdd.img"
dd if=/dev/zero of="$scratch/vdd.img" bs=512 count=1 conv=notrunc status=none
parted -s "$scratch/vdd.img" mklabel msdos mkpart primary 1MiB 100%
key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
echo "protected disk ${disk_mib} MiB of random data, boot disk 8 MiB, unmonitored disk 4 MiB," \
     "partitioned disk 17 MiB"


echo "=== in the VM ($label kernel, TCG)"
rc=0
boot_started=$(date +%s.%N)
VM_CONSOLE_LOG="$scratch/console.log" "$vm/$runner" --timeout 900 --mem 1024 --smp 2 \
    ${append:+--append "$append"} "${extra_files[@]+"${extra_files[@]}"}" \
    --disk "$scratch/vda.img" --disk "$scratch/vdb.img" --disk "$scratch/vdc.img" \
    --disk "$scratch/vdd.img" \
    --file "$scratch/bin/wardlen:/usr/bin/wardlen" \
    --file "$scratch/bin/testkit-server:/usr/bin/testkit-server" \
    --file "$scratch/src/kernel/block_filter/quellmod.ko:/quellmod.ko" \
    --file "$repo/scripts/vm-guest.sh:/vm-guest.sh" \
    --file "$repo/scripts/bl_lsblk:/usr/bin/bl_lsblk" \
    --file "$lsblk_bin:/usr/bin/lsblk" \
    -- sh /vm-guest.sh "$key" ${VM_KEEP:+verbose} > "$scratch/guest.out" 2>&1 || rc=$?
vm_seconds=$(seconds_since "$boot_started")
cat "$scratch/guest.out"
if [ -n "${VM_KEEP:-}" ]; then
  mkdir -p "$VM_KEEP" && cp "$scratch/guest.out" "$scratch/console.log" "$VM_KEEP/" || true
fi
if [ "$rc" -ne 0 ] || ! grep -qx 'vm-guest: OK' "$scratch/guest.out"; then
  echo "--- kernel console (tail)"
  tail -n 60 "$scratch/console.log" || true
  echo "$step: FAILED: the run in the VM failed (exit $rc)"
  exit 1
fi

# What the guest last read from its disks is what the images hold.
for d in vda vdc vdd; do
  want=$(sed -n "s/^device-sha256 $d //p" "$scratch/guest.out")
  got=$(sha256sum < "$scratch/$d.img" | cut -d' ' -f1)
  if [ "$want" != "$got" ]; then
    echo "$step: FAILED: the image of /dev/$d does not hold what the guest read from it"
    exit 1
  fi
done
echo "the disk images hold what the guest read from them"
echo "=== figures"
sed -n 's/^figure: /  /p' "$scratch/guest.out"
echo "  VM run $vm_seconds s wall clock; whole step $(seconds_since "$started") s"
echo "$step: OK"
