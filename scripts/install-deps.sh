#!/usr/bin/env bash
# Installs, from Debian packages, every build and test dependency that is missing.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ gcc pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the agent links against
  libjsoncpp-dev libparted-dev libudev-dev uuid-dev libssl-dev libcrypto++-dev libcrypt-dev
  # tools the storage tests drive on loop devices
  util-linux lvm2 xfsprogs parted e2fsprogs iproute2
  # ping: the reachability test of the network configuration, inside test namespaces
  iputils-ping
  psmisc
  # udevadm: the disk inventory asks udev for device properties, and libparted and LVM wait on it
  udev
  # the iSCSI initiator's tool (node records are read here; logins need a target)
  open-iscsi
  # the disk and volume-group XML files
  libtinyxml2-dev
  # the kernel module built against the prepared RHEL kernel trees (scripts/kbuild.sh)
  make xz-utils
  # the module run in a real RHEL 7.9 kernel under qemu (scripts/vm-test.sh)
  qemu-system-x86 busybox-static cpio
  # and in a real RHEL 6.8 kernel, with statically linked programs (scripts/vm6-static-deps.sh)
  libblkid-dev libselinux1-dev libpcre2-dev file
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: nothing to install"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run (an unattended upgrade, another build) may hold apt's
# locks: wait for it, up to 15 minutes, rather than fail. apt waits for
# dpkg's lock itself when told to; for the lists lock of apt-get update it
# does not, and the command is tried again.
apt_get() {
  local deadline=$((SECONDS + 900)) log rc
  log=$(mktemp)
  while :; do
    rc=0
    $SUDO apt-get -o DPkg::Lock::Timeout=900 "$@" > "$log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -q 'Could not get lock' "$log" || [ "$SECONDS" -ge "$deadline" ]; then
      break
    fi
    echo "install-deps: apt's lock is held by another run; waiting for it"
    sleep 5
  done
  cat "$log"
  rm -f "$log"
  return "$rc"
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
