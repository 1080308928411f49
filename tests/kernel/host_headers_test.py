#!/usr/bin/env python3
"""host_headers_test.py HOST_DIR TREES_CACHE_OR_KERNELS_DIR

The kernel host declares, for each kernel variant, only names that the real
kernel's headers declare. For RHEL 7 and RHEL 6 in turn, every header of the
host's kernel side is preprocessed as the module is compiled (KHOST_RHEL7 or
KHOST_RHEL6), and each name it then defines (macros, functions, types,
structures, enumerators) must occur in the headers of that real tree. The
host's own helpers (khost_*) are exempt.

The real trees are the prepared RHEL kernel trees that
../shared/kernels/build-module.sh unpacks; the test unpacks them through that
script (building nothing) when they are not unpacked yet. Where the script is
not present the test says so and is skipped (exit 77)."""
import glob
import os
import re
import subprocess
import sys
import tempfile

SKIP = 77


def tree_of(kernels, variant):
    """The unpacked tree of a variant, unpacking it through build-module.sh."""
    cache = os.environ.get('KERNEL_TREES_CACHE') or os.path.join(
        os.environ.get('XDG_CACHE_HOME') or os.path.join(os.environ.get('HOME', '/root'), '.cache'),
        'rhel-kernel-trees')
    pattern = os.path.join(cache, ('rhel7-3.10.0-1160' if variant == 'rhel7' else 'rhel6-2.6.32-642') + '-*')
    found = [d for d in glob.glob(pattern) if os.path.exists(os.path.join(d, '.unpacked'))]
    if not found:
        # A module folder with an empty Kbuild: the script unpacks the tree,
        # then builds nothing.
        with tempfile.TemporaryDirectory() as mod:
            open(os.path.join(mod, 'Kbuild'), 'w').close()
            subprocess.run([os.path.join(kernels, 'build-module.sh'), variant, mod],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = [d for d in glob.glob(pattern) if os.path.exists(os.path.join(d, '.unpacked'))]
    if not found:
        sys.exit(f'host_headers_test: cannot find or unpack the {variant} tree under {cache}')
    return found[0]


def tree_words(tree):
    words = set()
    for top in ('include', 'arch/x86/include'):
        for root, _, files in os.walk(os.path.join(tree, top)):
            for f in files:
                if f.endswith('.h'):
                    with open(os.path.join(root, f), errors='replace') as fh:
                        words.update(re.findall(r'[A-Za-z_]\w*', fh.read()))
    return words


def host_names(host, variant):
    """Names the host's kernel headers define for a variant: {name: header}."""
    inc = os.path.join(host, 'include')
    headers = sorted(os.path.relpath(h, inc) for h in glob.glob(os.path.join(inc, '*', '*.h')))
    src = ''.join(f'#include <{h}>\n' for h in headers)
    cc_inc = subprocess.run(['gcc', '-print-file-name=include'], capture_output=True, text=True,
                            check=True).stdout.strip()
    out = subprocess.run(['gcc', '-E', '-dD', '-std=gnu89', '-nostdinc', '-isystem', cc_inc,
                          '-I', inc, '-I', os.path.join(host, 'api'), '-D__KERNEL__',
                          f'-DKHOST_{variant.upper()}', '-x', 'c', '-'],
                         input=src, capture_output=True, text=True, check=True).stdout
    names = {}
    current = None
    for line in out.splitlines():
        m = re.match(r'# \d+ "([^"]+)"', line)
        if m:
            current = m.group(1)
            continue
        if not current or not current.startswith(inc + '/') or current.endswith('khost_strict.h'):
            continue  # the compiler's own headers, the host's api, command-line macros
        rel = os.path.relpath(current, inc)
        m = re.match(r'#define (\w+)', line)
        if m:
            names.setdefault(m.group(1), rel)
            continue
        if line.startswith('#'):
            continue
        for pat in (r'\b(?:struct|union|enum)\s+(\w+)\s*\{',          # tags
                    r'^\s*(?:static\s+)?(?:inline\s+)?(?:extern\s+)?(?:const\s+)?'
                    r'(?:struct\s+|unsigned\s+|enum\s+)?\w+[\s\*]+\**(\w+)\s*\(',  # functions
                    r'^typedef\b.*?\(?\*?\b(\w+)\)?\s*(?:\(.*\))?\s*;\s*$',     # typedefs
                    r'^\}\s*(\w+)\s*;'):                                 # typedef struct {...} name;
            for n in re.findall(pat, line):
                names.setdefault(n, rel)
        # enumerators: an enum written on one line, or NAME / NAME = value
        # alone on a line of an enum body
        for body in re.findall(r'\benum\b[^{]*\{([^}]*)\}', line):
            for n in re.findall(r'(?:^|,)\s*([A-Za-z_]\w*)', body):
                names.setdefault(n, rel)
        for n in re.findall(r'^\s+([A-Z_][A-Z0-9_]*)\s*(?:=[^,]*)?,?\s*$', line):
            names.setdefault(n, rel)
    return names


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    host, kernels = sys.argv[1], sys.argv[2]
    if not os.access(os.path.join(kernels, 'build-module.sh'), os.X_OK):
        print(f'host_headers_test: SKIPPED: no prepared kernel trees ({kernels}/build-module.sh not found)')
        sys.exit(SKIP)
    exempt = re.compile(r'^_*khost|^_*KHOST')
    bad = []
    for variant in ('rhel7', 'rhel6'):
        words = tree_words(tree_of(kernels, variant))
        names = host_names(host, variant)
        for name, header in sorted(names.items(), key=lambda x: (x[1], x[0])):
            if not exempt.match(name) and name not in words:
                bad.append(f'{variant}: {header}: {name}')
        print(f'host_headers_test: {variant}: {len(names)} names checked')
    if bad:
        print('host_headers_test: the host declares names the real kernel does not:')
        print('\n'.join('  ' + b for b in bad))
        sys.exit(1)
    print('host_headers_test: every name the host declares is one the real kernel declares')


main()
