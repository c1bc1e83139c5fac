#!/usr/bin/env python3
"""Makes the archives the delta update tests read, into the folder given.

One client tree, version 1, and trees made from it by one change each
(changed, added, removed, renamed and mode-changed files, new empty folders
and files, most of the bytes changed), every one packed by Info-ZIP zip as a
publisher would. Beside each archive lies its tree ("<name>/"), for
comparing what an update installs. "big-1.zip" and "big-2.zip" hold large
files that stay and a medium one that changes, for the tests that kill an
update half-way. Also a copy of version 1 made by Python's zipfile, a
second tool whose archives the delta reads the same.
"""
import os
import random
import shutil
import subprocess
import sys
import zipfile

EXE = "QuastelPlayerWin.exe"


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.chmod(path, 0o644)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def base_tree(root, rng):
    write(os.path.join(root, EXE), b"MZ" + rng.randbytes(200 << 10), 0o755)
    write(os.path.join(root, "content", "big.bin"), rng.randbytes(3 << 20))
    write(os.path.join(root, "content", "text.txt"), b"quastel client text\n" * 20000)
    write(os.path.join(root, "content", "locked.dat"), rng.randbytes(10 << 10), 0o444)
    write(os.path.join(root, "content", "rename-me.bin"), rng.randbytes(50 << 10))
    write(os.path.join(root, "empty.txt"), b"")
    os.makedirs(os.path.join(root, "emptydir"))
    for i in range(40):
        write(os.path.join(root, "data", "f%02d.bin" % i), rng.randbytes(20 << 10))


def changed(root, rng):
    p = os.path.join(root, "data", "f07.bin")
    write(p, rng.randbytes(os.path.getsize(p)))


def added(root, rng):
    write(os.path.join(root, "data", "new.bin"), rng.randbytes(30 << 10))


def removed(root, rng):
    os.remove(os.path.join(root, "data", "f03.bin"))


def renamed(root, rng):
    os.rename(os.path.join(root, "content", "rename-me.bin"), os.path.join(root, "content", "renamed.bin"))


def modes(root, rng):
    os.chmod(os.path.join(root, EXE), 0o644)
    os.chmod(os.path.join(root, "content", "locked.dat"), 0o644)
    os.chmod(os.path.join(root, "content", "text.txt"), 0o444)


def empties(root, rng):
    os.makedirs(os.path.join(root, "emptydir", "inner"))
    os.makedirs(os.path.join(root, "newdir"))
    write(os.path.join(root, "data", "new-empty.txt"), b"")


def spread(root, rng):
    # Every fourth small file: neighbours closer than 64 KiB, one request.
    for i in range(0, 40, 4):
        p = os.path.join(root, "data", "f%02d.bin" % i)
        write(p, rng.randbytes(os.path.getsize(p)))


def most(root, rng):
    write(os.path.join(root, "content", "big.bin"), rng.randbytes(3 << 20))


VARIANTS = {"unchanged": lambda root, rng: None, "changed": changed, "added": added, "removed": removed,
            "renamed": renamed, "modes": modes, "empties": empties, "spread": spread, "most": most}


def zip_tree(tree, archive):
    # In name order, folders too, so neighbours in the tree are neighbours in
    # the archive whatever order the file system lists them in.
    if os.path.exists(archive):
        os.remove(archive)
    names = []
    for dirpath, dirs, files in os.walk(tree):
        for n in dirs + files:
            names.append(os.path.relpath(os.path.join(dirpath, n), tree))
    listing = "".join(n + "\n" for n in sorted(names)).encode()
    subprocess.run(["zip", "-q", "-X", "-@", os.path.abspath(archive)], cwd=tree, input=listing, check=True,
                   stdout=subprocess.DEVNULL)


def main():
    out = sys.argv[1]
    if os.path.isdir(out):
        for dirpath, dirs, files in os.walk(out):
            for n in files:
                os.chmod(os.path.join(dirpath, n), 0o644)
        shutil.rmtree(out)
    os.makedirs(out)
    os.umask(0o022)
    base = os.path.join(out, "v1")
    base_tree(base, random.Random(1))
    zip_tree(base, os.path.join(out, "v1.zip"))
    with zipfile.ZipFile(os.path.join(out, "v1-py.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        for dirpath, dirs, files in sorted(os.walk(base)):
            for name in sorted(dirs + files):
                full = os.path.join(dirpath, name)
                zf.write(full, os.path.relpath(full, base))
    for n, (name, change) in enumerate(VARIANTS.items()):
        tree = os.path.join(out, name)
        shutil.copytree(base, tree, symlinks=False)
        change(tree, random.Random(100 + n))
        zip_tree(tree, os.path.join(out, name + ".zip"))

    rng = random.Random(7)
    big = os.path.join(out, "big-1")
    write(os.path.join(big, EXE), b"MZ" + rng.randbytes(10 << 10), 0o755)
    write(os.path.join(big, "content", "stays.dat"), b"\0" * (192 << 20))
    write(os.path.join(big, "content", "bulk.bin"), rng.randbytes(12 << 20))
    write(os.path.join(big, "content", "changes.bin"), rng.randbytes(2 << 20))
    zip_tree(big, os.path.join(out, "big-1.zip"))
    write(os.path.join(big, "content", "changes.bin"), rng.randbytes(2 << 20))
    zip_tree(big, os.path.join(out, "big-2.zip"))
    os.rename(big, os.path.join(out, "big-2"))
    open(os.path.join(out, ".complete"), "w").close()


if __name__ == "__main__":
    main()
