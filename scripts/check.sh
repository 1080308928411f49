#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/check.sh            plain build, then the AddressSanitizer/UBSan build
#   scripts/check.sh tsan       the ThreadSanitizer build only
#   scripts/check.sh plain asan tsan   any list of the three
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(plain asan)

for mode in "${modes[@]}"; do
  case "$mode" in
    plain) dir=build;      flags=() ;;
    asan)  dir=build-asan; flags=(-DWARDLEN_SANITIZE=ON -DWARDLEN_BENCH=OFF) ;;
    tsan)  dir=build-tsan; flags=(-DWARDLEN_TSAN=ON -DWARDLEN_BENCH=OFF) ;;
    *) echo "check.sh: unknown mode '$mode' (plain, asan, tsan)" >&2; exit 2 ;;
  esac
  echo "=== $mode build ($dir)"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
