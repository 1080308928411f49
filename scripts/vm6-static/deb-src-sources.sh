#!/usr/bin/env bash
# The source-package entries that match the machine's own apt sources, so that
# `apt-get source` reaches the packages where this machine's apt does (its
# mirror, its proxy, its updates and security suites):
#   deb-src-sources.sh OUTDIR FILE...
# FILE is an apt source file, one-line (sources.list, *.list) or deb822
# (*.sources). Every entry for binary packages (type deb) becomes the same
# entry for source packages (deb-src): URI, suites, components and options
# (signed-by, arch, ...; in deb822 every other field, keys written inline
# too) kept. Entries for source packages already there are kept; comments,
# disabled stanzas, discs (cdrom:) and other types are dropped, and an entry met twice is
# written once. Each FILE gives OUTDIR/NN-NAME in its own format (NN keeps
# apt's reading order and tells files of the same name apart); a FILE without
# an entry gives none.
# Prints one line per entry, "URI SUITE FILE:LINE", so that an entry apt
# cannot reach can be named by where it came from.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: deb-src-sources.sh OUTDIR FILE..." >&2; exit 2; }
out=$1
shift
mkdir -p "$out"

# One-line format: TYPE [ OPTIONS ] URI SUITE [COMPONENT...]; "#" starts a
# comment. The options may be written with or without blanks inside the
# brackets.
one_line='
function emit(line, uri, suite) {
  if (line in seen) return
  seen[line] = 1
  print line > dest
  print uri " " suite " " FILENAME ":" FNR
}
{
  line = $0
  sub(/#.*/, "", line)
  sub(/^[ \t]+/, "", line)
  sub(/[ \t]+$/, "", line)
  n = split(line, w, /[ \t]+/)
  i = 1
  if (i > n || (w[i] != "deb" && w[i] != "deb-src")) next
  i++
  opts = ""
  if (i <= n && substr(w[i], 1, 1) == "[") {
    opts = w[i]
    while (substr(opts, length(opts)) != "]" && i < n) { i++; opts = opts " " w[i] }
    if (substr(opts, length(opts)) != "]") next
    i++
  }
  if (i + 1 > n) next
  uri = w[i]; suite = w[i + 1]
  # A disc is read through apt-cdrom, not fetched.
  if (uri ~ /^cdrom:/) next
  rest = ""
  for (j = i + 2; j <= n; j++) rest = rest " " w[j]
  emit("deb-src" (opts == "" ? "" : " " opts) " " uri " " suite rest, uri, suite)
}'

# deb822: stanzas apart by blank lines, "Field: value", a line beginning
# with a blank continues the field before it, "#" lines are comments.
deb822='
function field_value(name,   k, v) {
  v = ""
  for (k = 1; k <= nl; k++)
    if (fname[k] == name) v = v " " ftext[k]
  return v
}
function flush(   k, t, ntypes, types, wanted, enabled, text, nu, ns, u, s, uris, suites) {
  if (nl == 0) return
  ntypes = split(field_value("types"), types, /[ \t]+/)
  wanted = 0
  for (k = 1; k <= ntypes; k++) if (types[k] == "deb" || types[k] == "deb-src") wanted = 1
  enabled = tolower(field_value("enabled"))
  gsub(/[ \t]/, "", enabled)
  if (enabled ~ /^(no|false|off|0|disable|without)$/) wanted = 0
  if (wanted) {
    text = "Types: deb-src\n"
    for (k = 1; k <= nl; k++) if (fname[k] != "types") text = text raw[k] "\n"
    if (!(text in seen)) {
      seen[text] = 1
      printf "%s%s", (stanzas++ ? "\n" : ""), text > dest
      nu = split(field_value("uris"), uris, /[ \t]+/)
      ns = split(field_value("suites"), suites, /[ \t]+/)
      for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++)
        if (uris[u] != "" && suites[s] != "") print uris[u] " " suites[s] " " FILENAME ":" start
    }
  }
  nl = 0
}
/^#/ { next }
/^[ \t]*$/ { flush(); next }
/^[ \t]/ {
  if (nl == 0) next
  nl++; fname[nl] = fname[nl - 1]; raw[nl] = $0
  t = $0; sub(/^[ \t]+/, "", t); ftext[nl] = t
  next
}
{
  if (nl == 0) start = FNR
  nl++
  c = index($0, ":")
  if (c == 0) { fname[nl] = ""; ftext[nl] = ""; raw[nl] = $0; next }
  fname[nl] = tolower(substr($0, 1, c - 1)); sub(/[ \t]+$/, "", fname[nl])
  t = substr($0, c + 1); sub(/^[ \t]+/, "", t); ftext[nl] = t
  raw[nl] = $0
}
END { flush() }'

n=0
for f in "$@"; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  nn=$(printf '%02d' "$n")
  n=$((n + 1))
  case $name in
    *.sources) awk -v dest="$out/$nn-$name" "$deb822" "$f" ;;
    *) awk -v dest="$out/$nn-${name%.list}.list" "$one_line" "$f" ;;
  esac
done
