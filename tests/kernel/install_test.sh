#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR
# `cmake --install` into a scratch DESTDIR puts wardlen and bl_lsblk in
# /usr/bin and the module's sources with their Kbuild in
# /usr/src/quellmod-<version>, laid out so that the Kbuild's relative paths
# hold; where the prepared RHEL kernel trees are present (../shared/kernels
# beside the repository), the installed sources are built as they lie, with
# the kernel's own build system, against RHEL 7 and RHEL 6; where they are
# not, the layout is checked and the test exits 77 (CTest's skip), so the
# kernel build left out shows as skipped, not as passed.
set -euo pipefail
build=$1
src=$(cd "$2" && pwd -P)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quellmod-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
root=$scratch/root/usr

for p in bin/wardlen bin/bl_lsblk; do
  [ -f "$root/$p" ] && [ -x "$root/$p" ] || fail "$p missing or not executable"
done
mods=("$root"/src/quellmod-*)
[ ${#mods[@]} -eq 1 ] && [ -d "${mods[0]}" ] || fail "not exactly one src/quellmod-<version>: ${mods[*]}"
mod=${mods[0]}
[ "$(basename "$mod")" = "quellmod-1.0" ] || fail "unexpected module folder $(basename "$mod")"

# Every file the repository's module folder, the AES routines and the
# netlink layout hold for the kernel build is there, unchanged.
expect=(kernel/block_filter/Kbuild kernel/block_filter/Makefile cdp_kernel_interface/cdp_netlink_msg.h)
for f in "$src"/kernel/block_filter/*.[ch]; do
  [ "$(basename "$f")" = module_symbols.h ] || expect+=("kernel/block_filter/$(basename "$f")")
done
for f in aes.c aes.h bl_aes_encrypt.c bl_aes_encrypt.h bl_simple_memory.c bl_simple_memory.h; do
  expect+=("third_libs_code/simple_aes/$f")
done
for f in "${expect[@]}"; do
  [ -f "$mod/$f" ] || fail "$f missing in $mod"
  cmp -s "$src/$f" "$mod/$f" || fail "$f differs from the repository's"
done
# Nothing else: the installed tree is exactly what the Kbuild reads.
got=$(cd "$mod" && find . -type f | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expect[@]}" | sort)
[ "$got" = "$want" ] || fail "unexpected files in $mod: $(comm -23 <(echo "$got") <(echo "$want") | paste -sd' ')"
# Each object the Kbuild names has its source in the installed tree.
objs=$(sed -n '/^quellmod-y/,/^$/p' "$mod/kernel/block_filter/Kbuild" | tr ' \\\t' '\n\n\n' | grep '\.o$')
aes=$(sed -n 's/^quellmod_aes := //p' "$mod/kernel/block_filter/Kbuild")
for o in $objs; do
  c=${o/\$(quellmod_aes)/$aes}
  [ -f "$mod/kernel/block_filter/${c%.o}.c" ] || fail "Kbuild names $o, whose source is not installed"
done
echo "install_test: layout OK in $mod"

builder=$(dirname "$src")/shared/kernels/build-module.sh
if [ ! -x "$builder" ]; then
  echo "install_test: SKIPPED the kernel build of the installed sources: $builder not found"
  exit 77
fi
# One copy per kernel, built where it lies, both at once.
pids=()
for v in rhel7 rhel6; do
  cp -a "$mod" "$scratch/$v"
  JOBS=2 BUILD_LOG="$scratch/$v.log" "$builder" "$v" "$scratch/$v/kernel/block_filter" >"$scratch/$v.out" 2>&1 &
  pids+=($!)
done
status=0
for i in 0 1; do
  v=$([ $i -eq 0 ] && echo rhel7 || echo rhel6)
  rc=0
  wait "${pids[$i]}" || rc=$?
  cat "$scratch/$v.out"
  if [ $rc -ne 0 ] || ! grep -q "^build-module.sh: OK ($v).*; 0 warning(s) from the module's files" "$scratch/$v.out"; then
    echo "install_test: the installed sources do not build cleanly against $v" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "install_test: the installed sources build against RHEL 7 and RHEL 6"
exit $status
