#!/usr/bin/env python3
"""Makes the benchmark's client archive once: about 3,000 files, about 300 MB,
mixed sizes, half of them compressible text-like data and half random bytes,
packed by Info-ZIP zip (which deflates what shrinks and stores the rest).

Usage: make_archive.py CACHE_DIR  -> prints the archive's path.
The archive is kept in CACHE_DIR under a name that changes with this recipe.
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys

RECIPE = 1
EXE = "QuastelPlayerWin.exe"


def sizes(rng):
    out = [12 << 20] * 10                                       # big packs, 120 MB
    out += [rng.randint(256 << 10, 1856 << 10) for _ in range(90)]   # ~95 MB
    out += [rng.randint(1 << 10, 60 << 10) for _ in range(2900)]     # ~90 MB
    rng.shuffle(out)
    return out


def main():
    cache = os.path.abspath(sys.argv[1])
    key = hashlib.sha256(open(__file__, "rb").read()).hexdigest()[:12]
    archive = os.path.join(cache, "client-%s.zip" % key)
    if os.path.exists(archive):
        print(archive)
        return
    os.makedirs(cache, exist_ok=True)
    rng = random.Random(RECIPE)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]
    # A pool of text; files take slices of it at random places, so they
    # compress about as well as text does and not better.
    pool = b" ".join(rng.choices(words, k=1_200_000))
    tree = os.path.join(cache, "tree-%s" % key)
    shutil.rmtree(tree, ignore_errors=True)
    for i, size in enumerate(sizes(rng)):
        folder = os.path.join(tree, "data%02d" % (i % 40), "sub%d" % (i % 7))
        os.makedirs(folder, exist_ok=True)
        if i % 2 == 0:
            data = bytearray()
            while len(data) < size:
                start = rng.randrange(0, len(pool) - 65536)
                data += pool[start:start + rng.randint(4096, 65536)]
            data = bytes(data[:size])
        else:
            data = rng.randbytes(size)
        with open(os.path.join(folder, "file%04d.bin" % i), "wb") as f:
            f.write(data)
    with open(os.path.join(tree, EXE), "wb") as f:
        f.write(b"MZ" + rng.randbytes(4 << 20))
    tmp = archive + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    subprocess.run(["zip", "-q", "-r", "-X", tmp, "."], cwd=tree, check=True)
    os.replace(tmp, archive)
    shutil.rmtree(tree)
    print(archive)


if __name__ == "__main__":
    main()
