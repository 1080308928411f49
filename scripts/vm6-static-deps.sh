#!/usr/bin/env bash
# Static libraries for the statically linked wardlen and testkit-server that
# the RHEL 6 guest test (scripts/vm-test.sh rhel6) runs: Debian 12's dynamic
# loader does not run on 2.6.32, and Debian ships no static archive of some of
# the agent's libraries. Prints the prefix that holds them (lib/, include/,
# lib/pkgconfig/, and bin/lsblk, the agent's block-device lister):
#   - jsoncpp and tinyxml2: built from Debian's own source packages of the
#     versions installed here (apt-get source through a private source list),
#   - lsblk: util-linux's, from Debian's source package (no static one is
#     packaged),
#   - libudev: scripts/vm6-static/udev_sysfs.c, the calls the agent makes
#     answered from sysfs, as libudev answers them without a udev daemon,
#   - libdevmapper: scripts/vm6-static/devmapper_none.c, no device-mapper
#     devices (the guest has none),
#   - libvm6compat: scripts/vm6-static/kernel_compat.c, the fstat,
#     getrlimit and setrlimit of the C library made to work on 2.6.32.
# The prefix is kept in ${XDG_CACHE_HOME:-$HOME/.cache}/wardlen-vm6-static
# and rebuilt when a version or one of these sources changes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
src=$here/vm6-static
cache=${XDG_CACHE_HOME:-$HOME/.cache}/wardlen-vm6-static
jv=$(dpkg-query -W -f '${Version}' libjsoncpp-dev)
tv=$(dpkg-query -W -f '${Version}' libtinyxml2-dev)
stamp=$(printf '%s %s %s' "$jv" "$tv" "$(cat "$src"/*.c "$0" | sha256sum | cut -c1-16)" | sha256sum | cut -c1-16)
prefix=$cache/$stamp
if [ -f "$prefix/.done" ]; then echo "$prefix"; exit 0; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vm6-static.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/out/lib/pkgconfig" "$work/out/include"
: > "$work/apt/empty.list"
printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
  > "$work/apt/parts/src.sources"
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/empty.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
{
  apt-get "${apt_opts[@]}" update
  (cd "$work" && apt-get "${apt_opts[@]}" source --download-only "libjsoncpp=$jv" "tinyxml2=$tv" util-linux)
} > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; echo "vm6-static-deps: cannot fetch the sources of jsoncpp $jv, tinyxml2 $tv and util-linux" >&2; exit 1; }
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
(cd "$udir" && ./configure --disable-shared --enable-static --without-udev --without-python --without-systemd \
    --without-selinux --without-readline --without-ncursesw --without-ncurses --without-tinfo --without-cap-ng \
    --without-libz --without-econf --without-user --without-btrfs --disable-nls --disable-bash-completion \
    --disable-asciidoc --disable-poman && make -j"$(nproc)" lsblk) > "$work/util-linux.log" 2>&1 ||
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
