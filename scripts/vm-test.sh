#!/usr/bin/env bash
# The kernel module quellmod in a real kernel: boots the RHEL 7.9 kernel
# beside the repository (../shared/kernels/vm, see its README) under qemu and,
# inside it, backs a virtio disk up with the production wardlen, the testkit
# control and data servers on the guest's loopback and the module built with
# its Kbuild against that kernel, while a workload writes to the disk
# (scripts/vm-guest.sh says what is checked in the guest). Afterwards the
# disk images are compared here with what the guest last read from them, so
# every write the guest made is known to have reached the disk. The kernel
# checks the module's own slab caches (red zones, poisoning, double frees:
# slub_debug), and any report of it fails the run.
#   scripts/vm-test.sh
# Settings (environment): VM_DISK_MIB (size of the protected disk, default
# 32), WARDLEN_BUILD_DIR (default build/; wardlen and testkit-server are built
# there when missing or stale), VM_KEEP=DIR (keeps the guest's output and the
# kernel console there, and the guest's output then holds the kernel log from
# the module's load on). Where the shared kernel folder is not present it says
# so and succeeds.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)
vm=$(dirname "$repo")/shared/kernels/vm
build=${WARDLEN_BUILD_DIR:-$repo/build}
disk_mib=${VM_DISK_MIB:-32}

if [ ! -x "$vm/run-in-vm.sh" ] || [ ! -x "$vm/build-module.sh" ] || [ ! -r "$vm/bzImage" ]; then
  echo "vm: SKIPPED: no bootable kernel ($vm/run-in-vm.sh not found); the module was not run in a real kernel"
  exit 0
fi
for tool in qemu-system-x86_64 busybox cpio parted mke2fs strip; do
  command -v "$tool" >/dev/null || { echo "vm: FAILED: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quellmod-vm.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
started=$(date +%s.%N)
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

echo "=== the programs (in $build)"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target wardlen testkit-server >/dev/null
# Without their debug sections: the initramfs is smaller and unpacks sooner.
mkdir -p "$scratch/bin"
strip --strip-debug -o "$scratch/bin/wardlen" "$build/src/wardlen"
strip --strip-debug -o "$scratch/bin/testkit-server" "$build/testkit/testkit-server"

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
vm_cache=${KERNEL_TREES_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rhel-kernel-trees}-vm
if ! KERNEL_TREES_CACHE="$vm_cache" BUILD_LOG="$scratch/kbuild.log" "$vm/build-module.sh" rhel7 "$scratch/src/kernel/block_filter" > "$scratch/kbuild.out" 2>&1; then
  cat "$scratch/kbuild.out"
  echo "vm: FAILED: the module did not build against the VM's kernel"
  exit 1
fi
tail -n 1 "$scratch/kbuild.out"

echo "=== disks"
# The protected disk: random data. The boot disk: a DOS label with one
# bootable ext4 partition (the guest's /boot). A third disk nothing monitors,
# a fourth whose partition is protected.
head -c $((disk_mib << 20)) /dev/urandom > "$scratch/vda.img"
truncate -s 8M "$scratch/vdb.img"
parted -s "$scratch/vdb.img" mklabel msdos mkpart primary ext4 1MiB 100% set 1 boot on
mke2fs -q -F -t ext4 "$scratch/boot.fs" 7M
dd if="$scratch/boot.fs" of="$scratch/vdb.img" bs=1M seek=1 conv=notrunc status=none
head -c $((4 << 20)) /dev/urandom > "$scratch/vdc.img"
# A disk with a DOS label and one partition of 16 MiB random data from 1 MiB.
head -c $((17 << 20)) /dev/urandom > "$scratch/vdd.img"
dd if=/dev/zero of="$scratch/vdd.img" bs=512 count=1 conv=notrunc status=none
parted -s "$scratch/vdd.img" mklabel msdos mkpart primary 1MiB 100%
key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
echo "protected disk ${disk_mib} MiB of random data, boot disk 8 MiB, unmonitored disk 4 MiB," \
     "partitioned disk 17 MiB"


echo "=== in the VM (RHEL 7.9 kernel, TCG)"
lsblk_bin=$(command -v lsblk)
rc=0
boot_started=$(date +%s.%N)
VM_CONSOLE_LOG="$scratch/console.log" "$vm/run-in-vm.sh" --timeout 600 --mem 1024 --smp 2 \
    --append "slub_debug=FZPU,cdp" \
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
  echo "vm: FAILED: the run in the VM failed (exit $rc)"
  exit 1
fi

# What the guest last read from its disks is what the images hold.
for d in vda vdc vdd; do
  want=$(sed -n "s/^device-sha256 $d //p" "$scratch/guest.out")
  got=$(sha256sum < "$scratch/$d.img" | cut -d' ' -f1)
  if [ "$want" != "$got" ]; then
    echo "vm: FAILED: the image of /dev/$d does not hold what the guest read from it"
    exit 1
  fi
done
echo "the disk images hold what the guest read from them"
echo "=== figures"
sed -n 's/^figure: /  /p' "$scratch/guest.out"
echo "  VM run $vm_seconds s wall clock; whole step $(seconds_since "$started") s"
echo "vm: OK"
