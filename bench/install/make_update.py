#!/usr/bin/env python3
"""Makes the update benchmark's version B once from the benchmark's archive
(version A, made by make_archive.py): 5 % of A's files changed (one from
each of 150 groups of neighbouring sizes, so small, middling and big files
change alike; new contents of the same kind, text-like or random, their
sizes within 10 %), one file added and one removed; every other entry keeps
its name, bytes, mode and time, and the entries keep A's order. Packed by Info-ZIP zip as A
is, so an unchanged entry is the same compressed bytes in both archives.

Usage: make_update.py CACHE_DIR ARCHIVE_A -> prints B's path.
B is kept in CACHE_DIR under a name that changes with this recipe and with
A, and beside it B's facts as JSON (B.json): the entries changed, added and
removed, the bytes they take in B (local headers and data) and the central
directory's bytes. Everything comes from fixed seeds: the same A gives the
same B.
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import zipfile

RECIPE = 1
EXE = "QuastelPlayerWin.exe"
CHANGED = 0.05
# The time every new or changed file carries (2027-01-01 12:00 UTC).
STAMP = 1798804800


def spans(path):
    """Each entry's bytes in the archive (local header, data, descriptor),
    by name, and the bytes of the central directory with its end records."""
    with zipfile.ZipFile(path) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        directory = z.start_dir
    size = os.path.getsize(path)
    out = {}
    for i, info in enumerate(infos):
        end = infos[i + 1].header_offset if i + 1 < len(infos) else directory
        out[info.filename] = end - info.header_offset
    return out, size - directory


def text(rng, size, words):
    data = bytearray()
    while len(data) < size:
        data += b" ".join(rng.choices(words, k=4096))
    return bytes(data[:size])


def main():
    cache, archive_a = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    key = hashlib.sha256(open(__file__, "rb").read() + os.path.basename(archive_a).encode()).hexdigest()[:12]
    archive = os.path.join(cache, "client-update-%s.zip" % key)
    facts = archive[:-4] + ".json"
    if os.path.exists(archive) and os.path.exists(facts):
        print(archive)
        return
    rng = random.Random("update-%d" % RECIPE)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]
    with zipfile.ZipFile(archive_a) as z:
        infos_a = {i.filename: i for i in z.infolist()}
        order = [i.filename for i in sorted(z.infolist(), key=lambda i: i.header_offset)]
    files = [n for n in order if not n.endswith("/") and n != EXE]
    removed = rng.choice(files)
    files.remove(removed)
    # One file from each of as many groups of neighbouring sizes: the
    # changed files are spread over all sizes as in A.
    by_size = sorted(files, key=lambda n: (infos_a[n].file_size, n))
    count = round(CHANGED * (len(files) + 1))
    changed = sorted(rng.choice(by_size[len(by_size) * g // count:len(by_size) * (g + 1) // count])
                     for g in range(count))
    folder = os.path.dirname(changed[0])
    added = "%s/added%04d.bin" % (folder, RECIPE)

    tree = os.path.join(cache, "tree-update-%s" % key)
    shutil.rmtree(tree, ignore_errors=True)
    # unzip keeps the entries' modes and times.
    subprocess.run(["unzip", "-q", archive_a, "-d", tree], check=True)
    os.remove(os.path.join(tree, removed))
    for name in changed + [added]:
        old = infos_a.get(name)
        size = old.file_size if old else 300 << 10
        size = max(1, round(size * rng.uniform(0.9, 1.1)))
        # The generator's own split: even-numbered files are text-like.
        data = rng.randbytes(size) if old and int(name[-8:-4]) % 2 else text(rng, size, words)
        path = os.path.join(tree, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (STAMP, STAMP))
    names = [n for n in order if n != removed] + [added]
    tmp = archive + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    # Named one by one (a folder without its contents), in A's order.
    subprocess.run(["zip", "-q", "-X", tmp, "-@"], cwd=tree, check=True,
                   input="\n".join(names).encode() + b"\n")
    shutil.rmtree(tree)

    # Every entry but the changed and the added must be A's very bytes.
    with zipfile.ZipFile(tmp) as z:
        infos_b = {i.filename: i for i in z.infolist()}
    same = lambda a, b: (a.CRC, a.file_size, a.compress_size, a.compress_type, a.external_attr) == \
        (b.CRC, b.file_size, b.compress_size, b.compress_type, b.external_attr)
    fresh = [n for n in infos_b if n not in infos_a or not same(infos_a[n], infos_b[n])]
    if sorted(fresh) != sorted(changed + [added]) or removed in infos_b:
        sys.exit("make_update: B differs from A elsewhere than planned: %s" % sorted(set(fresh) ^ set(changed + [added])))
    entry_bytes, directory = spans(tmp)
    info = {
        "archive_a": os.path.basename(archive_a),
        "entries": len(infos_b),
        "files": sum(1 for n in infos_b if not n.endswith("/")),
        "changed": len(changed), "added": 1, "removed": 1,
        "removed_name": removed, "added_name": added,
        "changed_bytes": sum(entry_bytes[n] for n in fresh),
        "changed_file_bytes": sum(infos_b[n].file_size for n in fresh),
        "directory_bytes": directory,
        "archive_bytes": os.path.getsize(tmp),
    }
    with open(facts, "w") as f:
        json.dump(info, f, indent=1)
    os.replace(tmp, archive)
    for old in os.listdir(cache):  # the B of an earlier recipe
        if old.startswith("client-update-") and not old.startswith(os.path.basename(archive)[:-4]):
            os.remove(os.path.join(cache, old))
    print(archive)


if __name__ == "__main__":
    main()
