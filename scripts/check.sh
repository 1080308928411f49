#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/check.sh            plain build, then the AddressSanitizer/UBSan build, then the fuzz targets
#   scripts/check.sh tsan       the ThreadSanitizer build only
#   scripts/check.sh fuzz       the fuzz targets only: clang build in build-fuzz, each run briefly
#   scripts/check.sh plain asan tsan fuzz   any list of the four
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(plain asan fuzz)

for mode in "${modes[@]}"; do
  case "$mode" in
    plain) dir=build;      flags=() ;;
    asan)  dir=build-asan; flags=(-DWARDLEN_SANITIZE=ON -DWARDLEN_BENCH=OFF) ;;
    tsan)  dir=build-tsan; flags=(-DWARDLEN_TSAN=ON -DWARDLEN_BENCH=OFF) ;;
    fuzz)
      echo "=== fuzz build (build-fuzz)"
      CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DWARDLEN_FUZZ=ON -DWARDLEN_BENCH=OFF
      cmake --build build-fuzz -j "$jobs" --target fuzz_targets
      scripts/fuzz.sh ci
      continue ;;
    *) echo "check.sh: unknown mode '$mode' (plain, asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
  echo "=== $mode build ($dir)"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
