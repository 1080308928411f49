#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz (built in build-fuzz by
# scripts/check.sh fuzz, or by hand, see README).
#   scripts/fuzz.sh ci                  every target briefly over its seeds, two at a time;
#                                       fails on any finding
#   scripts/fuzz.sh run <target> [libFuzzer options...]
#                                       one target until stopped (Ctrl-C) or its options end it;
#                                       new inputs go to build-fuzz/corpus/<target>
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-fuzz/tests/fuzz
seeds=tests/fuzz/corpus
targets=(fuzz_auth fuzz_client_recv fuzz_json_messages fuzz_control_body fuzz_data_link_recv
         fuzz_part_document fuzz_kernel_reply fuzz_module_command fuzz_module_data_link
         fuzz_recover_record)
# Seconds per target in CI: two at a time, 10 targets, under three minutes.
ci_seconds=${FUZZ_CI_SECONDS:-25}

# built <target>: whether its program is there; says so when it is not (a
# missing program is no finding, but fails the run all the same).
built() {
  [ -x "$dir/$1" ] && return 0
  echo "fuzz: $1 target not built ($dir/$1 missing; scripts/check.sh fuzz builds it)"
  return 1
}
# run_one <target> <seconds>: quiet unless it finds something.
run_one() {
  local t=$1 secs=$2 work log
  built "$t" || return 1
  work=$(mktemp -d "/tmp/wardlen_fuzz_${t}_XXXXXX")
  log="$work/log"
  if ! "$dir/$t" -max_total_time="$secs" -max_len=4096 -timeout=25 -artifact_prefix="$work/" \
       "$work" "$seeds/$t" >"$log" 2>&1; then
    echo "fuzz: $t FOUND SOMETHING (input and log kept in $work)"
    grep -a -E 'ERROR|runtime error|SUMMARY|left behind|Test unit written' "$log" | head -20 || true
    return 1
  fi
  echo "fuzz: $t ok: $(grep -a -E '^#[0-9]+.*DONE' "$log" | tail -1)"
  rm -rf "$work"
}

case "${1:-ci}" in
  ci)
    failed=0
    pids=()
    names=()
    for t in "${targets[@]}"; do
      run_one "$t" "$ci_seconds" &
      pids+=($!)
      names+=("$t")
      if [ ${#pids[@]} -eq 2 ]; then
        for i in 0 1; do wait "${pids[$i]}" || failed=1; done
        pids=()
        names=()
      fi
    done
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    exit $failed
    ;;
  run)
    t=${2:?usage: scripts/fuzz.sh run <target> [libFuzzer options...]}
    shift 2
    built "$t" || exit 1
    mkdir -p "build-fuzz/corpus/$t"
    exec "$dir/$t" -max_len=4096 -print_final_stats=1 "$@" "build-fuzz/corpus/$t" "$seeds/$t"
    ;;
  *)
    echo "fuzz.sh: unknown mode '$1' (ci, run)" >&2
    exit 2
    ;;
esac
