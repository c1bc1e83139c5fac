#!/usr/bin/env python3
"""Makes the archives the extraction tests read, into the folder given.

tools/   a source tree ("tree/") packed by the real tools: Info-ZIP zip
         (deflated, stored, without folder entries, zip64), 7-Zip (deflated,
         stored) and Python's zipfile (deflated, stored, zip64 records), plus
         "many.zip", enough data of mixed sizes to be extracted in parallel.
hostile/ archives a well-behaved tool would not make: names that lead out of
         the target folder, drive letters, backslashes, NUL bytes, names
         Windows reinterprets, symbolic links, duplicates, a file that is also
         a folder, a bad CRC, damaged data and truncation.
install/ client archives for the installation tests: a small valid client,
         one without the client executable, and one whose client executable
         is big enough to kill an extraction half-way.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

EXE = "QuastelPlayerWin.exe"


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def text_block(rng, size):
    words = [b"quastel", b"client", b"render", b"shader", b"texture", b"place",
             b"mesh", b"script", b"\n", b"audio", b"physics", b"network"]
    base = b" ".join(rng.choices(words, k=min(size, 1 << 16) // 4 + 1))
    return (base * (size // len(base) + 1))[:size]


def make_tree(root, rng):
    write(os.path.join(root, EXE), b"MZ" + rng.randbytes(20000), 0o755)
    write(os.path.join(root, "readme.txt"), b"Quastel client\n")
    write(os.path.join(root, "empty.txt"), b"")
    write(os.path.join(root, "donn\u00e9es", "na\u00efve.txt"), "caf\u00e9\n".encode())
    write(os.path.join(root, "\u65e5\u672c\u8a9e", "\u30d5\u30a1\u30a4\u30eb.txt"), b"utf-8 names\n")
    write(os.path.join(root, "deep", "a", "b", "c", "d.txt"), b"deep\n")
    write(os.path.join(root, "content", "big.txt"), text_block(rng, 4 << 20))
    write(os.path.join(root, "content", "random.bin"), rng.randbytes(300 << 10))
    write(os.path.join(root, "readonly.txt"), b"read only\n", 0o444)
    os.makedirs(os.path.join(root, "emptydir"), exist_ok=True)


RUNNING = []


def run(args, cwd):
    RUNNING.append((args, subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL)))


def wait_all():
    for args, p in RUNNING:
        if p.wait() != 0:
            sys.exit("make_archives: %s failed" % args[0])
    RUNNING.clear()


def python_zip(path, tree, method, zip64=False):
    saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    if zip64:
        # zipfile switches to its zip64 records past these limits; lowered,
        # every size, offset and the end record take the zip64 form.
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
    try:
        with zipfile.ZipFile(path, "w", method) as zf:
            for dirpath, dirnames, filenames in os.walk(tree):
                dirnames.sort()
                for name in sorted(filenames):
                    full = os.path.join(dirpath, name)
                    # File entries only: the folders exist only in the names.
                    info = zipfile.ZipInfo.from_file(full, os.path.relpath(full, tree))
                    info.compress_type = method
                    with open(full, "rb") as src, zf.open(info, "w", force_zip64=zip64) as dst:
                        shutil.copyfileobj(src, dst)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


class Unseekable:
    def __init__(self, f):
        self.f = f

    def write(self, data):
        return self.f.write(data)

    def flush(self):
        self.f.flush()


def tree_files(tree):
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            yield full, os.path.relpath(full, tree)


def make_tool_archives(out, rng):
    tree = os.path.join(out, "tree")
    make_tree(tree, rng)
    z = lambda name: os.path.join(out, name)
    run(["zip", "-q", "-r", "-X", z("zip-deflated.zip"), "."], tree)
    run(["zip", "-q", "-r", "-X", "-0", z("zip-stored.zip"), "."], tree)
    run(["zip", "-q", "-r", "-X", "-D", z("zip-nodirs.zip"), "."], tree)
    run(["zip", "-q", "-r", "-X", "-fz", z("zip-zip64.zip"), "."], tree)
    wait_all()
    with open(z("zip-deflated.zip"), "rb") as f:
        write(z("zip-prepended.zip"), b"MZ stub\n" + rng.randbytes(3000) + f.read())
    run(["zip", "-q", "-A", z("zip-prepended.zip")], tree)
    run(["7z", "a", "-tzip", "-bd", "-y", z("7z-deflated.zip"), "."], tree)
    run(["7z", "a", "-tzip", "-bd", "-y", "-mx=0", z("7z-stored.zip"), "."], tree)
    python_zip(z("py-deflated.zip"), tree, zipfile.ZIP_DEFLATED)
    python_zip(z("py-stored.zip"), tree, zipfile.ZIP_STORED)
    python_zip(z("py-zip64.zip"), tree, zipfile.ZIP_DEFLATED, zip64=True)

    # Written to a stream that cannot seek: each entry's sizes and CRC come
    # after its data, in a data descriptor.
    with open(z("py-descriptors.zip"), "wb") as raw:
        with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as zf:
            for full, rel in tree_files(tree):
                info = zipfile.ZipInfo.from_file(full, rel)
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(full, "rb") as src, zf.open(info, "w") as dst:
                    shutil.copyfileobj(src, dst)
    # Data before the archive, as a self-extractor has: zipfile appends to a
    # file that is not an archive, Info-ZIP's zip -A fixes up a copy.
    write(z("py-prepended.zip"), b"#!stub\n" + rng.randbytes(5000))
    with zipfile.ZipFile(z("py-prepended.zip"), "a", zipfile.ZIP_DEFLATED) as zf:
        for full, rel in tree_files(tree):
            zf.write(full, rel)

    many = os.path.join(out, "many")
    for i in range(300):
        size = rng.choice([0, 100, 4000, 30000, 100000, 300000])
        data = text_block(rng, size) if i % 2 else rng.randbytes(size)
        write(os.path.join(many, "d%02d" % (i % 17), "f%03d.dat" % i), data)
    write(os.path.join(many, EXE), b"MZ" + rng.randbytes(3 << 20), 0o755)
    run(["zip", "-q", "-r", "-X", z("many.zip"), "."], many)


# --- hostile archives -------------------------------------------------------

def stored_payload(data, method, level):
    """The bytes an entry of `method` (0 stored, 8 deflated at `level`) holds."""
    if method != 8:
        return data
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def raw_zip(path, entries):
    """entries: (name bytes, data bytes, dict) with optional keys
    external (int), system (int), method (0/8), crc (int override)."""
    body = bytearray()
    central = bytearray()
    for name, data, opts in entries:
        method = opts.get("method", 8)
        payload = stored_payload(data, method, 6)
        crc = opts.get("crc", zlib.crc32(data))
        flags = 0x800  # names are UTF-8
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21,
                            crc, len(payload), len(data), len(name), 0)
        body += name + payload
        made_by = (opts.get("system", 3) << 8) | 20
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, flags, method,
                               0, 0x21, crc, len(payload), len(data), len(name), 0, 0, 0, 0,
                               opts.get("external", 0o100644 << 16), offset)
        central += name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries),
                      len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(bytes(body) + bytes(central) + end)


def make_hostile(out, rng):
    os.makedirs(out, exist_ok=True)
    ok = (b"ok.txt", b"fine\n", {})
    h = lambda name: os.path.join(out, name)

    # One bad name each, behind a good entry.
    for file, name in [
        ("dotdot", b"../evil.txt"),
        ("dotdot-deep", b"a/../../evil.txt"),
        ("dotdot-dir", b"../evil-dir/"),
        ("absolute", b"/quastel-evil-absolute.txt"),
        ("drive", b"C:evil.txt"),
        ("drive-slash", b"C:/evil.txt"),
        ("backslash-dotdot", b"..\\evil.txt"),
        ("backslash-absolute", b"\\evil.txt"),
        ("unc", b"\\\\server\\share\\evil.txt"),
        ("device", b"CON"),
        ("device-ext", b"sub/nul.txt"),
        ("trailing-dot", b"evil."),
        ("trailing-space", b"evil "),
        ("stream", b"ok.txt:evil"),
        ("dot", b"a/.."),
    ]:
        raw_zip(h(file + ".zip"), [ok, (name, b"evil\n", {})])

    raw_zip(h("inner-dotdot.zip"), [ok, (b"a/../b.txt", b"inside\n", {})])
    # The name goes on after a NUL byte; only the part before it is a name.
    raw_zip(h("nul.zip"), [(b"safe.txt\x00../../evil.txt", b"nul\n", {})])
    raw_zip(h("symlink.zip"), [ok, (b"link", b"/etc/passwd", {"external": 0o120777 << 16})])
    # A link to the parent folder, then a file "through" it.
    raw_zip(h("symlink-escape.zip"), [(b"up", b"..", {"external": 0o120777 << 16}),
                                     (b"up/evil.txt", b"evil\n", {})])
    raw_zip(h("duplicate.zip"), [(b"same.txt", b"first\n", {}), ok,
                                (b"same.txt", b"second\n", {})])
    raw_zip(h("file-and-folder.zip"), [(b"a", b"file\n", {}), (b"a/b.txt", b"x\n", {})])
    raw_zip(h("modes.zip"), [
        (b"run.sh", b"#!/bin/sh\n", {"external": 0o100755 << 16}),
        (b"ro-unix.txt", b"ro\n", {"external": 0o100444 << 16}),
        (b"ro-dos.txt", b"ro\n", {"system": 0, "external": 0x21}),
        (b"rw-dos.txt", b"rw\n", {"system": 0, "external": 0x20}),
        (b"dir-dos", b"", {"system": 0, "external": 0x10, "method": 0}),
    ])

    big = text_block(rng, 2 << 20)
    raw_zip(h("bad-crc.zip"), [ok, (b"data.txt", big, {"crc": zlib.crc32(big) ^ 1})])
    raw_zip(h("bad-crc-stored.zip"), [ok, (b"data.bin", big, {"crc": zlib.crc32(big) ^ 1,
                                                              "method": 0})])
    # Many entries so the extraction runs in parallel; one is wrong.
    entries = [(b"part%03d.bin" % i, rng.randbytes(100 << 10), {"method": 0}) for i in range(80)]
    n, d, o = entries[41]
    entries[41] = (n, d, dict(o, crc=zlib.crc32(d) ^ 0x10))
    raw_zip(h("bad-crc-parallel.zip"), entries)

    raw_zip(h("damaged.zip"), [ok, (b"data.txt", big, {})])
    with open(h("damaged.zip"), "r+b") as f:
        f.seek(200)
        f.write(rng.randbytes(64))
    raw_zip(h("truncated-source.zip"), [ok, (b"data.txt", big, {})])
    with open(h("truncated-source.zip"), "rb") as f:
        whole = f.read()
    write(h("truncated.zip"), whole[: len(whole) // 2])
    os.remove(h("truncated-source.zip"))
    write(h("not-a-zip.zip"), b"this is not an archive\n" * 10)
    write(h("empty-file.zip"), b"")


def layout_zip(path, local, central):
    """An archive whose local headers and central directory are given apart.
    local: (name, data, opts) written in order; opts as raw_zip's, plus
    "size" (a declared size other than the data's).
    central: (index into local, opts) with "name", "size", "crc" overriding
    what the local header says."""
    body = bytearray()
    spots = []
    for name, data, opts in local:
        method = opts.get("method", 8)
        payload = stored_payload(data, method, 9)
        crc = opts.get("crc", zlib.crc32(data))
        size = opts.get("size", len(data))
        spots.append(dict(offset=len(body), method=method, crc=crc, comp=len(payload), size=size,
                          name=name))
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x800, method, 0, 0x21,
                            crc, len(payload), size, len(name), 0)
        body += name + payload
    cd = bytearray()
    for index, opts in central:
        e = dict(spots[index], **opts)
        cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0x800, e["method"],
                          0, 0x21, e["crc"], e["comp"], e["size"], len(e["name"]), 0, 0, 0, 0,
                          0o100644 << 16, e["offset"])
        cd += e["name"]
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), len(cd), len(body), 0)
    with open(path, "wb") as f:
        f.write(bytes(body) + bytes(cd) + end)


def make_limits(out, rng):
    os.makedirs(out, exist_ok=True)
    h = lambda name: os.path.join(out, name)
    ok = (b"ok.txt", b"fine\n", {})
    # Twenty entries of 16 MiB that all point at one deflate stream.
    layout_zip(h("overlap.zip"), [(b"kernel.bin", bytes(16 << 20), {})],
               [(0, {"name": b"bomb%02d.bin" % i}) for i in range(20)])
    # One entry whose data starts inside another's.
    layout_zip(h("overlap-inner.zip"), [ok, (b"big.bin", bytes(1 << 20), {"method": 0})],
               [(0, {}), (1, {}), (1, {"name": b"inner.bin", "offset": 0, "comp": 1 << 20,
                                        "size": 1 << 20, "method": 0})])
    # Declares 10 bytes; its stream holds 64 MiB.
    layout_zip(h("understated.zip"), [ok, (b"small.txt", bytes(64 << 20), {"size": 10})],
               [(0, {}), (1, {})])
    # Declares 1 GiB behind a stream of a few bytes.
    layout_zip(h("overstated.zip"), [ok, (b"huge.bin", b"x", {"size": 1 << 30})], [(0, {}), (1, {})])
    layout_zip(h("stored-overstated.zip"), [ok, (b"huge.bin", b"x" * 100, {"method": 0, "size": 200})],
               [(0, {}), (1, {})])
    with zipfile.ZipFile(h("too-many.zip"), "w", zipfile.ZIP_STORED) as zf:
        for i in range(100001):
            zf.writestr("e%06d" % i, b"")

    # Local headers that disagree with the central directory, which wins.
    # A local name the directory calls otherwise:
    layout_zip(h("renamed.zip"), [ok, (b"local.txt", b"renamed\n", {})],
               [(0, {}), (1, {"name": b"central.txt"})])
    # An entry the directory does not list, and an earlier copy of a name:
    layout_zip(h("hidden.zip"), [(b"hidden.txt", b"not listed\n", {}), (b"a.txt", b"local copy\n", {}),
                                 ok, (b"a.txt", b"central copy\n", {})],
               [(2, {}), (3, {})])
    # A local header whose size is not the directory's (the data is the same):
    layout_zip(h("local-size.zip"), [ok, (b"data.txt", text_block(rng, 5000), {"size": 4000})],
               [(0, {}), (1, {"size": 5000})])
    # The directory lists the file as a folder name's parent:
    layout_zip(h("local-file-central-dir.zip"), [ok, (b"sub", b"file\n", {}), (b"x/y.txt", b"y\n", {})],
               [(0, {}), (2, {"name": b"sub/y.txt"})])


# --- installation archives --------------------------------------------------

def make_install(out, rng):
    os.makedirs(out, exist_ok=True)
    with zipfile.ZipFile(os.path.join(out, "client-small.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(EXE, b"MZ small client\n")
        zf.writestr("content/data.txt", text_block(rng, 10000))
    with zipfile.ZipFile(os.path.join(out, "client-v2.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(EXE, b"MZ client v2\n")
    with zipfile.ZipFile(os.path.join(out, "client-noexe.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("content/data.txt", b"no client here\n")
    # A client executable of 512 MiB of zeros (half a MB deflated): writing it
    # takes long enough to stop the process half-way through.
    with zipfile.ZipFile(os.path.join(out, "client-huge.zip"), "w", zipfile.ZIP_DEFLATED,
                         compresslevel=1) as zf:
        with zf.open(EXE, "w", force_zip64=True) as f:
            block = bytes(8 << 20)
            for _ in range(64):
                f.write(block)
        zf.writestr("content/data.txt", b"huge client\n")
    # Read-only files, which Windows will not delete until the attribute goes.
    raw_zip(os.path.join(out, "client-readonly.zip"),
            [(EXE.encode(), b"MZ read-only client\n", {"external": 0o100555 << 16}),
             (b"content/locked.dat", b"locked\n", {"external": 0o100444 << 16})])
    raw_zip(os.path.join(out, "client-badcrc.zip"),
            [(EXE.encode(), b"MZ bad client\n", {"crc": 1}),
             (b"content/data.txt", b"x\n", {})])
    # Ends in the middle: a download that stopped.
    with open(os.path.join(out, "client-small.zip"), "rb") as f:
        data = f.read()
    write(os.path.join(out, "client-truncated.zip"), data[: len(data) - 30])


def main():
    out = sys.argv[1]
    if os.path.exists(out):
        shutil.rmtree(out)
    rng = random.Random(2016)
    make_tool_archives(os.path.join(out, "tools"), rng)
    make_hostile(os.path.join(out, "hostile"), rng)
    make_limits(os.path.join(out, "limits"), rng)
    make_install(os.path.join(out, "install"), rng)
    wait_all()
    write(os.path.join(out, ".complete"), b"")


if __name__ == "__main__":
    main()
