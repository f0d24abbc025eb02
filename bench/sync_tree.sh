#!/usr/bin/env bash
# Makes the tree the sync benchmarks run on, once:
#   DIR/base/small   20,000 small text files (100 B to 8 KiB) in 200 folders
#   DIR/base/big     10 files of 32 MiB (base64 text, so that compression has work to do)
#   DIR/target       a copy of base with edits: scattered changes, an insertion and a
#                    deletion in every big file, and one small file in ten rewritten in part
set -euo pipefail
dir=${1:?usage: sync_tree.sh DIR}
if [ -f "$dir/.complete" ]; then exit 0; fi
rm -rf "$dir"
mkdir -p "$dir/base/small" "$dir/base/big"
python3 - "$dir" <<'PY'
import base64, os, random, sys
root = sys.argv[1]
rng = random.Random(1)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(5000)]
for i in range(20000):
    folder = os.path.join(root, 'base', 'small', 'd%03d' % (i % 200))
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(100, 8192)
    text = []
    n = 0
    while n < size:
        w = rng.choice(words)
        text.append(w)
        n += len(w) + 1
    with open(os.path.join(folder, 'f%05d.txt' % i), 'w') as f:
        f.write(' '.join(text)[:size])
for i in range(10):
    text = base64.encodebytes(os.urandom(25 * 1024 * 1024))[:32 * 1024 * 1024]
    with open(os.path.join(root, 'base', 'big', 'file%d' % i), 'wb') as f:
        f.write(text)
PY
cp -a "$dir/base" "$dir/target"
python3 - "$dir" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(2)
for i in range(10):
    p = os.path.join(root, 'target', 'big', 'file%d' % i)
    data = bytearray(open(p, 'rb').read())
    for _ in range(16):
        off = rng.randrange(len(data) - 4096)
        data[off:off + 4096] = bytes(rng.randrange(256) for _ in range(4096))
    off = rng.randrange(len(data))
    data[off:off] = b'inserted text ' * 100
    off = rng.randrange(len(data) - 10000)
    del data[off:off + 10000]
    open(p, 'wb').write(data)
for i in range(0, 20000, 10):
    p = os.path.join(root, 'target', 'small', 'd%03d' % (i % 200), 'f%05d.txt' % i)
    data = bytearray(open(p, 'rb').read())
    off = rng.randrange(len(data))
    data[off:off + 50] = b'changed ' * 6
    open(p, 'wb').write(data)
PY
touch "$dir/.complete"
