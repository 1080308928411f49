#!/usr/bin/env bash
# deb_src_sources_test.sh SOURCE_DIR
# The source-package entries the RHEL 6 step derives from the machine's apt
# sources (scripts/vm6-static/deb-src-sources.sh), on the apt-fixture files:
# what is written, that apt reads it as meant (every suite's Sources index,
# offline), and that scripts/vm6-static-deps.sh names an entry it cannot
# reach with the file and line it came from.
set -euo pipefail
src=$(cd "$1" && pwd -P)
fixture=$src/tests/scripts/apt-fixture
derive=$src/scripts/vm6-static/deb-src-sources.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/deb-src-test.$$.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "deb_src_sources_test: $*" >&2; failures=$((failures + 1)); }
same() {  # same WHAT EXPECTED-FILE ACTUAL-FILE
  diff -u "$2" "$3" >&2 || fail "$1 differs from what is expected (above)"
}

# What is derived: one file per source file, in its own format.
(cd "$fixture" && "$derive" "$scratch/parts" sources.list sources.list.d/debian.sources sources.list.d/extra.list) \
  > "$scratch/entries"
(cd "$scratch/parts" && ls) > "$scratch/names"
printf '%s\n' 00-sources.list 01-debian.sources 02-extra.list > "$scratch/want"
same "the files written" "$scratch/want" "$scratch/names"

# deb lines become deb-src lines with their options; the deb-src line that
# was already there is kept once; comments, the disc and other types go.
cat > "$scratch/want" <<'EOF'
deb-src http://mirror.example.invalid/debian bookworm main contrib
deb-src [ arch=amd64,i386 signed-by=/etc/apt/keyrings/example.gpg ] http://proxy.example.invalid:3142/debian-security/ bookworm-security main
EOF
same "00-sources.list" "$scratch/want" "$scratch/parts/00-sources.list"

# Each stanza's types become deb-src; every other field is kept as written
# (continued URIs, a key written inline); a disabled stanza goes.
cat > "$scratch/want" <<'EOF'
Types: deb-src
URIs: http://ftp.example.invalid/debian
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://ftp.example.invalid/debian-security
  http://other.example.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
uris: http://inline.example.invalid/repo
suites: stable
components: main
architectures: amd64
signed-by:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZW5pbmxpbmUta2V5LWZvci1hLXRlc3QtZml4dHVyZQ==
 -----END PGP PUBLIC KEY BLOCK-----
EOF
same "01-debian.sources" "$scratch/want" "$scratch/parts/01-debian.sources"

cat > "$scratch/want" <<'EOF'
deb-src [arch=amd64 signed-by=/etc/apt/keyrings/extra.gpg] https://extra.example.invalid/apt extra-bookworm main
deb-src [trusted=yes] file:/srv/local-repo ./
EOF
same "02-extra.list" "$scratch/want" "$scratch/parts/02-extra.list"

# Every URI and suite fetched from, with where it was written.
cat > "$scratch/want" <<'EOF'
http://mirror.example.invalid/debian bookworm sources.list:2
http://proxy.example.invalid:3142/debian-security/ bookworm-security sources.list:6
http://ftp.example.invalid/debian bookworm sources.list.d/debian.sources:1
http://ftp.example.invalid/debian bookworm-updates sources.list.d/debian.sources:1
http://ftp.example.invalid/debian-security bookworm-security sources.list.d/debian.sources:8
http://other.example.invalid/debian-security bookworm-security sources.list.d/debian.sources:8
http://inline.example.invalid/repo stable sources.list.d/debian.sources:22
https://extra.example.invalid/apt extra-bookworm sources.list.d/extra.list:1
file:/srv/local-repo ./ sources.list.d/extra.list:3
EOF
same "the entries listed" "$scratch/want" "$scratch/entries"

# apt reads the derived files as meant: the Sources index of every suite and
# component, nothing else (--print-uris fetches nothing).
mkdir -p "$scratch/apt/lists/partial" "$scratch/apt/cache/archives/partial"
: > "$scratch/apt/empty.list"
apt_opts=(-q -o "Dir::Etc::SourceList=$scratch/apt/empty.list" -o "Dir::Etc::SourceParts=$scratch/parts"
          -o "Dir::State::Lists=$scratch/apt/lists" -o "Dir::Cache=$scratch/apt/cache"
          -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
if apt-get "${apt_opts[@]}" update --print-uris > "$scratch/uris" 2> "$scratch/apt.err"; then
  [ ! -s "$scratch/apt.err" ] || { cat "$scratch/apt.err" >&2; fail "apt warned about the derived files"; }
  grep -o "^'[^']*Sources[^']*'" "$scratch/uris" | tr -d "'" | sort > "$scratch/got"
  sort > "$scratch/want" <<'EOF'
http://mirror.example.invalid/debian/dists/bookworm/main/source/Sources.xz
http://mirror.example.invalid/debian/dists/bookworm/contrib/source/Sources.xz
http://proxy.example.invalid:3142/debian-security/dists/bookworm-security/main/source/Sources.xz
http://ftp.example.invalid/debian/dists/bookworm/main/source/Sources.xz
http://ftp.example.invalid/debian/dists/bookworm/non-free-firmware/source/Sources.xz
http://ftp.example.invalid/debian/dists/bookworm-updates/main/source/Sources.xz
http://ftp.example.invalid/debian/dists/bookworm-updates/non-free-firmware/source/Sources.xz
http://ftp.example.invalid/debian-security/dists/bookworm-security/main/source/Sources.xz
http://other.example.invalid/debian-security/dists/bookworm-security/main/source/Sources.xz
http://inline.example.invalid/repo/dists/stable/main/source/Sources.xz
https://extra.example.invalid/apt/dists/extra-bookworm/main/source/Sources.xz
file:/srv/local-repo/./Sources.xz
EOF
  same "the indexes apt would fetch" "$scratch/want" "$scratch/got"
else
  cat "$scratch/apt.err" >&2
  fail "apt-get does not read the derived files"
fi

# An entry that cannot be reached is named with its origin. The machine's
# apt configuration is replaced for this run by one whose sources are a
# folder that does not exist; the cache is a scratch one, so nothing is
# built from a prefix of an earlier run.
gone=file:/nonexistent-deb-src-test-$$/debian
mkdir -p "$scratch/etc/parts" "$scratch/cache"
printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s bookworm main\n' "$gone" \
  > "$scratch/etc/sources.list"
printf 'Dir::Etc::SourceList "%s";\nDir::Etc::SourceParts "%s";\n' "$scratch/etc/sources.list" "$scratch/etc/parts" \
  > "$scratch/etc/apt.conf"
# The bound only catches a hang: it outlasts the script's own limit on its
# apt-get update (300 s), which decides when an unreachable entry is given
# up, with room for the failing fetches after it; the run itself takes
# seconds alone and near a minute on a busy machine.
rc=0
APT_CONFIG=$scratch/etc/apt.conf XDG_CACHE_HOME=$scratch/cache timeout 480 "$src/scripts/vm6-static-deps.sh" \
  > "$scratch/deps.out" 2> "$scratch/deps.err" || rc=$?
if [ "$rc" -eq 0 ]; then
  fail "vm6-static-deps.sh succeeded with no reachable source entry"
elif [ "$rc" -eq 124 ]; then
  cat "$scratch/deps.err" >&2
  fail "vm6-static-deps.sh did not finish within 480 s with no reachable source entry"
elif ! grep -qF "  deb-src $gone bookworm (from $scratch/etc/sources.list:1): " "$scratch/deps.err"; then
  cat "$scratch/deps.err" >&2
  fail "vm6-static-deps.sh did not name the entry it could not reach (exit $rc)"
fi

[ "$failures" -eq 0 ] || exit 1
echo "deb_src_sources_test: OK"
