#!/usr/bin/env bash
# Static libraries for the statically linked wardlen and testkit-server that
# the RHEL 6 guest test (scripts/vm-test.sh rhel6) runs: Debian 12's dynamic
# loader does not run on 2.6.32, and Debian ships no static archive of some of
# the agent's libraries. Prints the prefix that holds them (lib/, include/,
# lib/pkgconfig/, and bin/lsblk, the agent's block-device lister):
#   - jsoncpp and tinyxml2: built from Debian's own source packages of the
#     versions installed here (apt-get source, from the source entries
#     matching the machine's own apt sources: vm6-static/deb-src-sources.sh),
#   - lsblk: util-linux's, from Debian's source package of the installed
#     version (no static one is packaged),
#   - libudev: scripts/vm6-static/udev_sysfs.c, the calls the agent makes
#     answered from sysfs, as libudev answers them without a udev daemon,
#   - libdevmapper: scripts/vm6-static/devmapper_none.c, no device-mapper
#     devices (the guest has none),
#   - libvm6compat: scripts/vm6-static/kernel_compat.c, the fstat,
#     getrlimit and setrlimit of the C library made to work on 2.6.32.
# A source version the archive lists but does not serve is replaced by the
# newest other Debian revision of the same upstream version that it serves,
# and said so.
# The prefix is kept in ${XDG_CACHE_HOME:-$HOME/.cache}/wardlen-vm6-static
# and rebuilt when a version or one of these sources changes. The fetch and
# util-linux's configure and make each have a time limit, and one that runs
# out says which.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
src=$here/vm6-static
cache=${XDG_CACHE_HOME:-$HOME/.cache}/wardlen-vm6-static
# The source packages of the installed versions (a binary rebuild can carry
# a version of its own; its source's is the one to fetch).
installed() { dpkg-query -W -f '${source:Package}=${source:Version}' "$1"; }
jpkg=$(installed libjsoncpp-dev)
tpkg=$(installed libtinyxml2-dev)
upkg=$(installed util-linux)
jv=${jpkg#*=}
tv=${tpkg#*=}
stamp=$(printf '%s %s %s %s' "$jpkg" "$tpkg" "$upkg" "$(cat "$src"/*.c "$src"/*.sh "$0" | sha256sum | cut -c1-16)" |
        sha256sum | cut -c1-16)
prefix=$cache/$stamp
if [ -f "$prefix/.done" ]; then echo "$prefix"; exit 0; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vm6-static.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/out/lib/pkgconfig" "$work/out/include"

# bounded LIMIT WHAT COMMAND...: COMMAND, stopped (with what it started)
# after LIMIT seconds; one that ran out of time is named, on the script's own
# standard error (fd 3) also where the command's output goes to a log.
exec 3>&2
bounded() {
  local limit=$1 what=$2 rc=0
  shift 2
  timeout -k 10 "$limit" "$@" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "vm6-static-deps: $what did not finish within $limit s" >&3
  fi
  return "$rc"
}

# The machine's own source files, in the order apt reads them. apt-get runs
# on their source entries alone, with lists and cache of its own: the
# machine's are neither used nor changed (nor their locks taken), while its
# configuration (proxy, trusted keys) holds.
eval "$(apt-config shell apt_list Dir::Etc::SourceList/f apt_parts Dir::Etc::SourceParts/d)"
sources=()
[ -z "${apt_list:-}" ] || [ ! -f "$apt_list" ] || sources+=("$apt_list")
if [ -n "${apt_parts:-}" ]; then
  for f in "${apt_parts%/}"/*; do
    case $f in *.list|*.sources) [ -f "$f" ] && sources+=("$f") ;; esac
  done
fi
"$src/deb-src-sources.sh" "$work/apt/parts" "${sources[@]+"${sources[@]}"}" > "$work/apt/entries"
if [ ! -s "$work/apt/entries" ]; then
  echo "vm6-static-deps: the machine's apt sources (${sources[*]:-none found}) hold no entry to fetch source packages from" >&2
  exit 1
fi
: > "$work/apt/empty.list"
apt_opts=(-q -o "Dir::Etc::SourceList=$work/apt/empty.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
update_rc=0
bounded 300 "apt-get update (of the source entries)" apt-get "${apt_opts[@]}" update > "$work/update.log" 2>&1 ||
  update_rc=$?
# The entries apt could not reach, named by where they came from: apt's
# "Err:N URI SUITE[/COMPONENT] WHAT" and the reason on the next line.
unreachable=$(awk '
  NR == FNR { u = $1; sub(/\/+$/, "", u); origin[u " " $2] = $3; next }
  /^Err:/ {
    u = $2; sub(/\/+$/, "", u); s = $3
    if (s !~ /\/$/) sub(/\/.*/, "", s)
    key = u " " s; if (!(key in reason)) { reason[key] = ""; order[++n] = key }
    pending = key; next
  }
  pending != "" && /^[ \t]/ { r = $0; sub(/^[ \t]+/, "", r); if (reason[pending] == "") reason[pending] = r }
  { pending = "" }
  END {
    for (i = 1; i <= n; i++) {
      k = order[i]
      print "  deb-src " k (k in origin ? " (from " origin[k] ")" : "") (reason[k] != "" ? ": " reason[k] : "")
    }
  }' "$work/apt/entries" "$work/update.log")
# fetch NAME=VERSION: the source package of that version into $work or,
# where the archive lists it but does not serve it (a mirror without the
# security suite's pool, a revision withdrawn), the newest other Debian
# revision of the same upstream version that it serves, said on stderr.
fetch() {
  local want=$1 name=${1%%=*} version=${1#*=} v
  (cd "$work" && bounded 600 "apt-get source of $want" apt-get "${apt_opts[@]}" source --download-only "$want") \
    >> "$work/source.log" 2>&1 && return 0
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V); do
    [ "$v" != "$version" ] && [ "${v%-*}" = "${version%-*}" ] || continue
    if (cd "$work" && bounded 600 "apt-get source of $name=$v" \
          apt-get "${apt_opts[@]}" source --download-only "$name=$v") >> "$work/source.log" 2>&1; then
      echo "vm6-static-deps: the source of $want (installed) is not served here; built from $name=$v," \
           "the same upstream version" >&2
      return 0
    fi
  done
  return 1
}
: > "$work/source.log"
missing=()
for p in "$jpkg" "$tpkg" "$upkg"; do
  fetch "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  { grep -E '^(W|E): ' "$work/update.log" || true; grep -E '^(Err|E|W):|^  ' "$work/source.log" || true; } >&2
  what="vm6-static-deps: cannot fetch the source of ${missing[*]}"
  if [ -n "$unreachable" ]; then
    printf '%s; these source entries could not be reached:\n%s\n' "$what" "$unreachable" >&2
  elif [ "$update_rc" -ne 0 ]; then
    echo "$what: apt-get update of the source entries failed (exit $update_rc)" >&2
  else
    printf '%s from any of these source entries:\n%s\n' "$what" "$(sed 's/^/  deb-src /' "$work/apt/entries")" >&2
  fi
  exit 1
fi
[ -z "$unreachable" ] ||
  printf 'vm6-static-deps: fetched; these source entries could not be reached:\n%s\n' "$unreachable" >&2
(cd "$work" && for a in *.orig.tar.*; do tar xf "$a"; done)
jdir=$(echo "$work"/jsoncpp-*/)
tdir=$(echo "$work"/tinyxml2-*/)
cflags=(-O2 -fPIC -fno-omit-frame-pointer)
mkdir -p "$work/obj/j" "$work/obj/t" "$work/obj/s"
for f in "$jdir"/src/lib_json/*.cpp; do
  g++ -std=c++17 "${cflags[@]}" -I"$jdir/include" -I"$jdir/src/lib_json" -c "$f" -o "$work/obj/j/$(basename "$f" .cpp).o"
done
ar rcs "$work/out/lib/libjsoncpp.a" "$work"/obj/j/*.o
cp -r "$jdir/include/json" "$work/out/include/"
g++ -std=c++17 "${cflags[@]}" -c "$tdir/tinyxml2.cpp" -o "$work/obj/t/tinyxml2.o"
ar rcs "$work/out/lib/libtinyxml2.a" "$work/obj/t/tinyxml2.o"
cp "$tdir/tinyxml2.h" "$work/out/include/"
for n in udev_sysfs devmapper_none kernel_compat; do
  gcc -std=gnu11 "${cflags[@]}" -Wall -Wextra -c "$src/$n.c" -o "$work/obj/s/$n.o"
done
ar rcs "$work/out/lib/libudev.a" "$work/obj/s/udev_sysfs.o"
ar rcs "$work/out/lib/libdevmapper.a" "$work/obj/s/devmapper_none.o"
ar rcs "$work/out/lib/libvm6compat.a" "$work/obj/s/kernel_compat.o"
udir=$(echo "$work"/util-linux-*/)
(cd "$udir" && bounded 900 "util-linux's configure" ./configure --disable-shared --enable-static --without-udev \
    --without-python --without-systemd --without-selinux --without-readline --without-ncursesw --without-ncurses \
    --without-tinfo --without-cap-ng --without-libz --without-econf --without-user --without-btrfs --disable-nls \
    --disable-bash-completion --disable-asciidoc --disable-poman &&
  bounded 900 "util-linux's make of lsblk" make -j"$(nproc)" lsblk) > "$work/util-linux.log" 2>&1 ||
  { tail -n 30 "$work/util-linux.log" >&2; echo "vm6-static-deps: util-linux's lsblk did not build" >&2; exit 1; }
mkdir -p "$work/out/bin"
(cd "$udir" && gcc -O2 -static -Wl,-u,__fstat64 -o "$work/out/bin/lsblk" misc-utils/lsblk-*.o \
    .libs/libblkid.a .libs/libmount.a .libs/libcommon.a .libs/libsmartcols.a .libs/libblkid.a \
    "$work/out/lib/libvm6compat.a") >> "$work/util-linux.log" 2>&1 ||
  { tail -n 30 "$work/util-linux.log" >&2; echo "vm6-static-deps: util-linux's lsblk did not link" >&2; exit 1; }
for pc in tinyxml2:tinyxml2:"$tv" libudev:udev:sysfs jsoncpp:jsoncpp:"$jv"; do
  IFS=: read -r name lib ver <<< "$pc"
  printf 'prefix=%s\nName: %s\nDescription: static, for the RHEL 6 guest test\nVersion: %s\nLibs: -L${prefix}/lib -l%s\nCflags: -I${prefix}/include\n' \
    "$prefix" "$name" "${ver%%[-+]*}" "$lib" > "$work/out/lib/pkgconfig/$name.pc"
done
mkdir -p "$cache"
rm -rf "$prefix.tmp" && mv "$work/out" "$prefix.tmp" && touch "$prefix.tmp/.done"
# Older prefixes go; a rename makes the new one appear whole.
find "$cache" -mindepth 1 -maxdepth 1 ! -name "$stamp.tmp" -exec rm -rf {} +
mv "$prefix.tmp" "$prefix"
echo "$prefix"
