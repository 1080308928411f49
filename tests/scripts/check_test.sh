#!/usr/bin/env bash
# check_test.sh SOURCE_DIR
# scripts/check.sh's verdicts, on a throwaway project laid out as the
# repository is (check.sh, kbuild.sh and vm-test.sh copied, dependencies
# stubbed) with no kernel folder beside it:
#   - a build folder configured earlier without tests runs its tests, and
#     the steps without kernel trees or VM show as SKIPPED with their
#     reason, the run still passing;
#   - the tests CTest skips are counted and named in the summary, and the
#     last line says so;
#   - a test build in which CTest finds no test fails the run.
set -euo pipefail
src=$(cd "$1" && pwd -P)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-test.$$.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "check_test: $*" >&2; failures=$((failures + 1)); }

# make_project DIR WITH_TEST: the throwaway project; WITH_TEST=1 gives it
# one test, which leaves a file behind when it runs, and two that CTest
# reports as skipped.
make_project() {
  local dir=$1
  mkdir -p "$dir/scripts"
  cp "$src/scripts/check.sh" "$src/scripts/kbuild.sh" "$src/scripts/vm-test.sh" "$dir/scripts/"
  printf '#!/bin/sh\necho "install-deps: nothing to install"\n' > "$dir/scripts/install-deps.sh"
  chmod +x "$dir/scripts/install-deps.sh"
  {
    echo 'cmake_minimum_required(VERSION 3.18)'
    echo 'project(throwaway NONE)'
    echo 'option(WARDLEN_TESTS "Build the tests" ON)'
    echo 'if(WARDLEN_TESTS)'
    echo '  enable_testing()'
    if [ "$2" -ne 0 ]; then
      echo '  add_test(NAME ran COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/test-ran)'
      echo '  add_test(NAME needs.root COMMAND sh -c "exit 77")'
      echo '  add_test(NAME needs.trees COMMAND sh -c "echo \"[  SKIPPED ] no trees\"")'
      echo '  set_tests_properties(needs.root PROPERTIES SKIP_RETURN_CODE 77)'
      echo '  set_tests_properties(needs.trees PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")'
    fi
    echo 'endif()'
  } > "$dir/CMakeLists.txt"
}
# run_check DIR MODE...: check.sh's output in DIR/check.out, its exit status
# in check_rc.
run_check() {
  local dir=$1
  shift
  check_rc=0
  (cd "$dir" && env -u CHECK_SKIPPED_NOTE timeout 300 scripts/check.sh "$@") > "$dir/check.out" 2>&1 || check_rc=$?
}
expect_line() {  # expect_line DIR REGEX WHAT
  grep -qE "$2" "$1/check.out" || { cat "$1/check.out" >&2; fail "$3"; }
}

# The folder remembers WARDLEN_TESTS=OFF; the kernel steps have nothing to
# run on.
p=$scratch/one/repo
make_project "$p" 1
cmake -S "$p" -B "$p/build" -G Ninja -DWARDLEN_TESTS=OFF > /dev/null
run_check "$p" plain kbuild vm vm6
[ "$check_rc" -eq 0 ] || { cat "$p/check.out" >&2; fail "a run with skipped steps failed (exit $check_rc)"; }
[ -f "$p/build/test-ran" ] || fail "the tests of a folder configured without tests did not run"
expect_line "$p" '^  passed  plain tests \(build\) ' "the plain tests are not shown as passed"
expect_line "$p" '^  SKIPPED kbuild: .*: no prepared kernel trees ' "the kernel-tree build is not shown as SKIPPED with its reason"
expect_line "$p" '^  SKIPPED vm: .*: no bootable kernel .* RHEL 7\.9 kernel$' "the RHEL 7 VM step is not shown as SKIPPED with its reason"
expect_line "$p" '^  SKIPPED vm6: .*: no bootable kernel .* RHEL 6\.8 kernel$' "the RHEL 6 VM step is not shown as SKIPPED with its reason"
expect_line "$p" '^  SKIPPED plain tests \(build\): 2 tests skipped \(needs\.root, needs\.trees\)$' \
    "the tests CTest skipped are not counted and named in the summary"
expect_line "$p" '^=== check passed, but 3 step\(s\) SKIPPED and 2 test\(s\) SKIPPED' \
    "the last line does not say that steps and tests were skipped"
if grep -qE '^  passed  (kbuild|vm)' "$p/check.out"; then
  fail "a skipped step is shown as passed"
fi

# No test at all: the run fails, and says which step.
p=$scratch/two/repo
make_project "$p" 0
run_check "$p" plain
[ "$check_rc" -ne 0 ] || { cat "$p/check.out" >&2; fail "a test build without any test passed"; }
expect_line "$p" '^  FAILED  plain tests \(build\) ' "the test step that found no test is not shown as FAILED"

[ "$failures" -eq 0 ] || exit 1
echo "check_test: OK"
