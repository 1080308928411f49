#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/check.sh            the kernel module against the RHEL kernel trees, the module in the
#                               real RHEL 7 and RHEL 6 kernels under qemu, plain build, then the
#                               AddressSanitizer/UBSan build, then the fuzz targets
#   scripts/check.sh kbuild     the kernel module built with the kernel's own build system
#                               against the prepared RHEL 7 and RHEL 6 trees in ../shared/kernels
#                               (a few seconds; skipped, and said so, where they are not present)
#   scripts/check.sh vm         a live backup in the real RHEL 7.9 kernel of ../shared/kernels/vm,
#                               booted under qemu: the production wardlen, the testkit servers
#                               and the module built for that kernel (about two minutes; skipped,
#                               and said so, where that folder is not present)
#   scripts/check.sh vm6        the same in the real RHEL 6.8 kernel of ../shared/kernels/vm6, with
#                               statically linked programs (build-vm6/; skipped, and said so,
#                               where that folder is not present)
#   scripts/check.sh tsan       the ThreadSanitizer build only
#   scripts/check.sh fuzz       the fuzz targets only: clang build in build-fuzz, each run briefly
#   scripts/check.sh kbuild vm vm6 plain asan tsan fuzz   any list of the seven
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
echo "=== dependencies ready after ${SECONDS} s"

jobs=$(nproc 2>/dev/null || echo 2)
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(kbuild vm vm6 plain asan fuzz)

# Each step's time and the running total, so a slow step shows in the log.
step_end() { echo "=== $1 took $((SECONDS - step_start)) s (${SECONDS} s in all)"; }

for mode in "${modes[@]}"; do
  step_start=$SECONDS
  case "$mode" in
    plain) dir=build;      flags=() ;;
    asan)  dir=build-asan; flags=(-DWARDLEN_SANITIZE=ON -DWARDLEN_BENCH=OFF) ;;
    tsan)  dir=build-tsan; flags=(-DWARDLEN_TSAN=ON -DWARDLEN_BENCH=OFF) ;;
    kbuild)
      echo "=== kernel module against the RHEL kernel trees (kbuild)"
      scripts/kbuild.sh
      step_end kbuild
      continue ;;
    vm)
      echo "=== kernel module in a real kernel under qemu (vm)"
      scripts/vm-test.sh
      step_end vm
      continue ;;
    vm6)
      echo "=== kernel module in a real RHEL 6 kernel under qemu (vm6)"
      scripts/vm-test.sh rhel6
      step_end vm6
      continue ;;
    fuzz)
      echo "=== fuzz build (build-fuzz)"
      CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DWARDLEN_FUZZ=ON -DWARDLEN_BENCH=OFF
      cmake --build build-fuzz -j "$jobs" --target fuzz_targets
      scripts/fuzz.sh ci
      step_end fuzz
      continue ;;
    *) echo "check.sh: unknown mode '$mode' (kbuild, vm, vm6, plain, asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
  echo "=== $mode build ($dir)"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
  cmake --build "$dir" -j "$jobs"
  echo "=== $mode build done after $((SECONDS - step_start)) s"
  # Two tests per core: most of a test's time is spent waiting (on peers,
  # links, devices), and the suite takes half as long as at one per core.
  ctest --test-dir "$dir" --output-on-failure -j "$((jobs * 2))" --timeout 300
  step_end "$mode"
done
