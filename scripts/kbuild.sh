#!/usr/bin/env bash
# Builds the kernel module quellmod with the kernel's own build system against
# the prepared RHEL kernel trees beside the repository (../shared/kernels, see
# its README): compile and link only, with gcc 12 in gnu89 standing in for
# RHEL's compilers.
#   scripts/kbuild.sh [--src DIR] [rhel7] [rhel6]      (default: both)
# DIR is a source tree laid out as the repository is (kernel/block_filter with
# its Kbuild, third_libs_code/simple_aes, cdp_kernel_interface): the
# repository itself by default, or an installed /usr/src/quellmod-<version>.
# The build runs in a scratch folder of symbolic links to those sources (one
# per kernel), so nothing is written into DIR and both kernels build at once.
# Fails on any error, any symbol the kernel does not export, and any warning
# located in the module's own files. Where the trees are not present it says
# so and succeeds (and writes why to the file CHECK_SKIPPED_NOTE names, if
# set).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)
kernels=$(dirname "$repo")/shared/kernels
builder=$kernels/build-module.sh

src=$repo
variants=()
while [ $# -gt 0 ]; do
  case $1 in
    --src) src=$(cd "$2" && pwd -P); shift 2 ;;
    rhel7|rhel6) variants+=("$1"); shift ;;
    *) echo "kbuild.sh: unknown argument '$1' (--src DIR, rhel7, rhel6)" >&2; exit 2 ;;
  esac
done
[ ${#variants[@]} -gt 0 ] || variants=(rhel7 rhel6)

if [ ! -x "$builder" ]; then
  reason="no prepared kernel trees ($builder not found); the module was not built against a real kernel"
  echo "kbuild: SKIPPED: $reason"
  # scripts/check.sh shows the step as skipped, with this reason.
  [ -z "${CHECK_SKIPPED_NOTE:-}" ] || echo "$reason" > "$CHECK_SKIPPED_NOTE"
  exit 0
fi
[ -f "$src/kernel/block_filter/Kbuild" ] || { echo "kbuild.sh: $src has no kernel/block_filter/Kbuild" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quellmod-kbuild.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The folders the Kbuild reads, mirrored as links to the sources.
mirror() {
  local to=$1 d f
  for d in kernel/block_filter third_libs_code/simple_aes cdp_kernel_interface; do
    mkdir -p "$to/$d"
    for f in "$src/$d"/Kbuild "$src/$d"/*.c "$src/$d"/*.h; do
      [ -f "$f" ] && ln -s "$f" "$to/$d/"
    done
  done
}

pids=()
for v in "${variants[@]}"; do
  mirror "$scratch/$v"
  # Each build gets half the cores: both run at once.
  JOBS=$(( ($(nproc) + 1) / 2 )) BUILD_LOG="$scratch/$v.log" \
    "$builder" "$v" "$scratch/$v/kernel/block_filter" >"$scratch/$v.out" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!variants[@]}"; do
  v=${variants[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  echo "=== quellmod against $v"
  cat "$scratch/$v.out"
  last=$(grep '^build-module.sh: \(OK\|FAILED\)' "$scratch/$v.out" | tail -n 1 || true)
  if [ "$rc" -ne 0 ]; then
    echo "kbuild: FAILED ($v): the build failed (exit $rc)"
    status=1
  elif ! printf '%s\n' "$last" | grep -q '; 0 warning(s) from the module'"'"'s files'; then
    echo "kbuild: FAILED ($v): warnings from the module's own files"
    status=1
  else
    echo "kbuild: OK ($v)"
  fi
done
exit $status
