#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/check.sh            the kernel module against the RHEL kernel trees, the module in the
#                               real RHEL 7 and RHEL 6 kernels under qemu, plain build, then the
#                               AddressSanitizer/UBSan build, then the fuzz targets
#   scripts/check.sh kbuild     the kernel module built with the kernel's own build system
#                               against the prepared RHEL 7 and RHEL 6 trees in ../shared/kernels
#                               (a few seconds; shown as SKIPPED where they are not present)
#   scripts/check.sh vm         a live backup in the real RHEL 7.9 kernel of ../shared/kernels/vm,
#                               booted under qemu: the production wardlen, the testkit servers
#                               and the module built for that kernel (about two minutes; shown
#                               as SKIPPED where that folder is not present)
#   scripts/check.sh vm6        the same in the real RHEL 6.8 kernel of ../shared/kernels/vm6, with
#                               statically linked programs (build-vm6/; shown as SKIPPED
#                               where that folder is not present)
#   scripts/check.sh tsan       the ThreadSanitizer build only
#   scripts/check.sh fuzz       the fuzz targets only: clang build in build-fuzz, each run briefly
#   scripts/check.sh kbuild vm vm6 plain asan tsan fuzz   any list of the seven
# Every step runs even after a failure; a summary of each step's result and
# time ends the log, and the exit status is non-zero if any step failed. A
# step that could not run here (no kernel trees, no VM folder) shows as
# SKIPPED with its reason, in its own line and in the summary, and fails
# nothing; so do the tests CTest reports as skipped (a test that needs root
# skips when run as another user, one that needs the kernel trees skips
# without them), counted and named in a line of their own under their step.
# A test build whose CTest finds no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
notes=$(mktemp -d "${TMPDIR:-/tmp}/check.XXXXXX")
trap 'rm -rf "$notes"' EXIT

jobs=$(nproc 2>/dev/null || echo 2)
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(kbuild vm vm6 plain asan fuzz)
for mode in "${modes[@]}"; do
  case "$mode" in
    kbuild|vm|vm6|plain|asan|tsan|fuzz) ;;
    *) echo "check.sh: unknown mode '$mode' (kbuild, vm, vm6, plain, asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
done

# Every step runs, whatever an earlier one gave, so one failure hides no
# other; the run fails at the end if any step failed. A step's commands run
# in a subshell with errexit on: its first failing command ends that step.
# step is never called as a condition (errexit would be off inside it): it
# leaves its exit status in step_rc. A step that skipped its work writes why
# to the file CHECK_SKIPPED_NOTE names and succeeds; a test step writes the
# names of the tests CTest skipped, one a line, to "$notes/skipped-tests".
results=()
failed=0
skipped=0
skipped_tests=0
step() {
  local name=$1 start=$SECONDS rc outcome
  shift
  echo "=== $name"
  rm -f "$notes/skipped" "$notes/skipped-tests"
  set +e
  ( set -e; export CHECK_SKIPPED_NOTE=$notes/skipped; "$@" )
  rc=$?
  set -e
  local took=$((SECONDS - start))
  if [ "$rc" -ne 0 ]; then
    outcome="FAILED (exit $rc)"
    results+=("FAILED  $name (exit $rc, $took s)")
    failed=1
  elif [ -s "$notes/skipped" ]; then
    outcome="SKIPPED: $(head -n 1 "$notes/skipped")"
    results+=("SKIPPED $name ($took s): $(head -n 1 "$notes/skipped")")
    skipped=$((skipped + 1))
  else
    outcome=passed
    results+=("passed  $name ($took s)")
  fi
  echo "=== $name: $outcome, after $took s (${SECONDS} s in all)"
  if [ -s "$notes/skipped-tests" ]; then
    local n names
    n=$(wc -l < "$notes/skipped-tests")
    # The summary names the first ten; the step's own lines name them all.
    names=$(head -n 10 "$notes/skipped-tests" | paste -sd, - | sed 's/,/, /g')
    [ "$n" -le 10 ] || names="$names and $((n - 10)) more"
    results+=("SKIPPED $name: $n tests skipped ($names)")
    skipped_tests=$((skipped_tests + n))
    echo "=== $name: $n tests skipped:"
    sed 's/^/      /' "$notes/skipped-tests"
  fi
  step_rc=$rc
}
not_run() {
  results+=("FAILED  $1 (not run: $2)")
  failed=1
  echo "=== $1: not run ($2)"
}

# The tests are switched on whatever an earlier configuration of the folder
# left in its cache.
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DWARDLEN_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
}
# Two tests per core: most of a test's time is spent waiting (on peers,
# links, devices), and the suite takes half as long as at one per core.
# A folder without tests fails: a run of none is no pass. The tests CTest
# skipped are taken from the list that ends its output.
run_tests() {
  local rc=0
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$((jobs * 2))" --timeout 300 2>&1 | tee "$notes/ctest.out" || rc=$?
  sed -n '/^The following tests did not run:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' \
      "$notes/ctest.out" > "$notes/skipped-tests"
  return "$rc"
}
# A build that failed runs none of its tests: they would be stale or missing.
build_and_test() {
  local mode=$1 dir=$2
  shift 2
  step "$mode build ($dir)" configure_and_build "$dir" "$@"
  if [ "$step_rc" -eq 0 ]; then
    step "$mode tests ($dir)" run_tests "$dir"
  else
    not_run "$mode tests ($dir)" "the build failed"
  fi
}
fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DWARDLEN_FUZZ=ON -DWARDLEN_BENCH=OFF
  cmake --build build-fuzz -j "$jobs" --target fuzz_targets
}

# Most storage and kernel-host tests need root (loop devices, mounts,
# namespaces) and skip without it: said at the start and in the summary.
as_root=1
if [ "$(id -u)" -ne 0 ]; then
  as_root=0
  echo "check.sh: run as $(id -un 2>/dev/null || id -u), not root: the tests that need root skip (the summary counts them)"
fi

step "dependencies" ./scripts/install-deps.sh

for mode in "${modes[@]}"; do
  case "$mode" in
    plain) build_and_test plain build ;;
    asan)  build_and_test asan build-asan -DWARDLEN_SANITIZE=ON -DWARDLEN_BENCH=OFF ;;
    tsan)  build_and_test tsan build-tsan -DWARDLEN_TSAN=ON -DWARDLEN_BENCH=OFF ;;
    kbuild) step "kbuild: kernel module against the RHEL kernel trees" scripts/kbuild.sh ;;
    vm)     step "vm: kernel module in a real kernel under qemu" scripts/vm-test.sh ;;
    vm6)    step "vm6: kernel module in a real RHEL 6 kernel under qemu" scripts/vm-test.sh rhel6 ;;
    fuzz)
      step "fuzz build (build-fuzz)" fuzz_build
      if [ "$step_rc" -eq 0 ]; then
        step "fuzz targets" scripts/fuzz.sh ci
      else
        not_run "fuzz targets" "the fuzz build failed"
      fi ;;
  esac
done

echo "=== summary after ${SECONDS} s"
printf '  %s\n' "${results[@]}"
[ "$as_root" -eq 1 ] || echo "  run as $(id -un 2>/dev/null || id -u), not root: the tests that need root were skipped"
if [ "$failed" -ne 0 ]; then
  echo "=== check FAILED"
  exit 1
fi
left_out=()
[ "$skipped" -eq 0 ] || left_out+=("$skipped step(s) SKIPPED")
[ "$skipped_tests" -eq 0 ] || left_out+=("$skipped_tests test(s) SKIPPED")
if [ ${#left_out[@]} -eq 2 ]; then
  echo "=== check passed, but ${left_out[0]} and ${left_out[1]}: they did not run here (see the summary)"
elif [ ${#left_out[@]} -eq 1 ]; then
  echo "=== check passed, but ${left_out[0]}: they did not run here (see the summary)"
else
  echo "=== check passed"
fi
