#!/usr/bin/env python3
"""Makes the archives the extraction tests read, into the folder given.

tools/   a source tree ("tree/") packed by the real tools: Info-ZIP zip
         (deflated, stored, without folder entries, zip64), 7-Zip (deflated,
         stored) and Python's zipfile (deflated, stored, zip64 records), plus
         "many.zip", enough data of mixed sizes to be extracted in parallel.
hostile/ archives a well-behaved tool would not make: names that lead out of
         the target folder, drive letters, backslashes, NUL bytes, names
         Windows reinterprets, symbolic links, duplicates, a file that is also
         a folder, a bad CRC, damaged data and truncation, a deflate stream
         cut short and one followed by trailing bytes.
directory/ archives whose end records could be read two ways: a second end
         record, a decoy in the comment, a zip64 record that disagrees, a
         directory libzip would take from elsewhere; and, made by zip, 7z and
         Python's zipfile, archives holding a stored archive as their last
         entry, whose end record lies in the outer archive's tail.
names/   names at and past their bounds, short-name aliases, encrypted entries
         and methods other than stored and deflate (made by zip and 7z),
         folders only local headers list, an entry whose inflated data fill
         the streaming buffer just as its input ends, and deflate streams
         that end at the edges of the streaming input buffer.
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
    external (int), system (int), method (0/8), crc (int override),
    payload (the stored bytes, instead of the data's own)."""
    body = bytearray()
    central = bytearray()
    for name, data, opts in entries:
        method = opts.get("method", 8)
        payload = opts.get("payload", stored_payload(data, method, 6))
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
    # Streams of entries too big to be inflated whole: cut short (the
    # sizes recorded for the cut data), and followed by bytes after the
    # final block that the recorded size counts.
    whole_stream = stored_payload(big, 8, 6)
    raw_zip(h("stream-cut.zip"), [ok, (b"data.txt", big, {"payload": whole_stream[: len(whole_stream) * 2 // 3]})])
    raw_zip(h("stream-trailing.zip"), [ok, (b"data.txt", big, {"payload": whole_stream + b"end"})])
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


# --- one central directory --------------------------------------------------

def forge_crc(data, target):
    """Four bytes that, appended to `data`, make its CRC-32 `target`: the CRC
    is affine in those bytes, so 32 columns and a Gaussian elimination find
    them."""
    base = zlib.crc32(data + b"\0\0\0\0")
    cols = []
    for bit in range(32):
        v = (1 << bit).to_bytes(4, "little")
        cols.append(zlib.crc32(data + v) ^ base)
    want = target ^ base
    # Solve sum(x_i * cols[i]) == want over GF(2).
    rows = [(cols[i], 1 << i) for i in range(32)]
    basis = []
    for vec, mark in rows:
        for bvec, bmark in basis:
            if vec ^ bvec < vec:
                vec ^= bvec
                mark ^= bmark
        if vec:
            basis.append((vec, mark))
            basis.sort(reverse=True)
    x = 0
    for bvec, bmark in basis:
        if want ^ bvec < want:
            want ^= bvec
            x ^= bmark
    assert want == 0
    out = x.to_bytes(4, "little")
    assert zlib.crc32(data + out) == target
    return out


def local_header(name, payload, crc, size, method=0):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x800, method, 0, 0x21, crc, len(payload), size,
                       len(name), 0) + name


def central_header(name, method, crc, comp, size, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0x800, method, 0, 0x21, crc, comp,
                       size, len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name


def end_record(count, cd_size, cd_offset, comment=b"", count16=None, size32=None, offset32=None):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count if count16 is None else count16,
                       count if count16 is None else count16, cd_size if size32 is None else size32,
                       cd_offset if offset32 is None else offset32, len(comment)) + comment


def stored_entries(entries, start=0):
    """(name, data) stored one after the other from `start`: the bytes and the
    directory records."""
    body = bytearray()
    cd = bytearray()
    for name, data in entries:
        crc = zlib.crc32(data)
        offset = start + len(body)
        body += local_header(name, data, crc, len(data)) + data
        cd += central_header(name, 0, crc, len(data), len(data), offset)
    return bytes(body), bytes(cd)


def make_directory(out, rng):
    os.makedirs(out, exist_ok=True)
    h = lambda name: os.path.join(out, name)
    real = [(b"a.txt", b"real a\n"), (b"ok.txt", b"fine\n")]
    decoy = [(b"a.txt", b"decoy a\n"), (b"evil.txt", b"decoy\n")]
    body, cd = stored_entries(real)
    dbody, dcd = stored_entries(decoy, len(body))
    body += dbody
    cd_offset = len(body)
    # The decoy's directory and end record in the real end record's comment:
    # the decoy's directory leads up to its end record, which ends the file
    # too, so both are consistent.
    decoy_cd_offset = cd_offset + len(cd) + 22
    decoy_end = end_record(2, len(dcd), decoy_cd_offset)
    write(h("two-ends.zip"), body + cd + end_record(2, len(cd), cd_offset, dcd + decoy_end))
    # The same with a byte after the decoy: only the real one ends the file,
    # but its comment holds the decoy most tools would take.
    decoy_end = end_record(2, len(dcd), decoy_cd_offset, b"")
    write(h("decoy-comment.zip"), body + cd + end_record(2, len(cd), cd_offset, dcd + decoy_end + b"x"))
    # A zip64 end record and locator before a 32-bit record whose fields hold
    # values: the zip64 record points at the decoy's directory.
    # The real directory first, then the decoy's, the zip64 record, the
    # locator and the 32-bit end record naming the real one.
    whole = body + cd
    dcd2_offset = len(whole)
    _, dcd2 = stored_entries(decoy, len(stored_entries(real)[0]))
    z64_at = dcd2_offset + len(dcd2)
    z64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 2, 2, len(dcd2), dcd2_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, z64_at, 1)
    write(h("zip64-disagrees.zip"), whole + dcd2 + z64 + locator + end_record(2, len(cd), cd_offset))

    # A directory libzip would take from inside the last entry. Before the
    # archive (as prepended data) lie a second "a.txt" and "pad.bin" (other
    # bytes, the same sizes and CRCs); the stored "pad.bin" of the archive
    # holds a copy of its directory that points both names at those, and an
    # end record for the copy. libzip tries the end records of the tail from
    # the first and keeps the first of two good ones whose entries span as
    # far; ours is the one that ends the file.
    a_data = b"real a, thirty-two bytes of it.\n"
    a_crc = zlib.crc32(a_data)
    evil = b"evil a, same CRC and size"
    evil += b"\0" * (len(a_data) - len(evil) - 4)
    evil += forge_crc(evil, a_crc)
    pad_crc = 0x5EED2016
    entry_len = lambda name, n: 30 + len(name) + n
    cd_len = 2 * 46 + len(b"a.txt") + len(b"pad.bin")
    pad_len = cd_len + 22 + 4
    decoy_pad = rng.randbytes(pad_len - 4)
    decoy_pad += forge_crc(decoy_pad, pad_crc)
    prefix = local_header(b"a.txt", evil, a_crc, len(evil)) + evil
    decoy_pad_offset = len(prefix)
    prefix += local_header(b"pad.bin", decoy_pad, pad_crc, pad_len) + decoy_pad
    a_offset = len(prefix)
    pad_offset = a_offset + entry_len(b"a.txt", len(a_data))
    fake_cd_offset = pad_offset + entry_len(b"pad.bin", 0)
    fake_cd = central_header(b"a.txt", 0, a_crc, len(a_data), len(a_data), 0) + \
        central_header(b"pad.bin", 0, pad_crc, pad_len, pad_len, decoy_pad_offset)
    pad = fake_cd + end_record(2, len(fake_cd), fake_cd_offset)
    pad += forge_crc(pad, pad_crc)
    assert len(pad) == pad_len
    data = prefix + local_header(b"a.txt", a_data, a_crc, len(a_data)) + a_data + \
        local_header(b"pad.bin", pad, pad_crc, pad_len) + pad
    real_cd = central_header(b"a.txt", 0, a_crc, len(a_data), len(a_data), a_offset) + \
        central_header(b"pad.bin", 0, pad_crc, pad_len, pad_len, pad_offset)
    write(h("inner-directory.zip"), data + real_cd + end_record(2, len(real_cd), len(data)))

    # Stored archives inside archives, made by the tools: the inner one last,
    # so its end record lies in the outer archive's tail.
    tree = os.path.join(out, "innertree")
    write(os.path.join(tree, "readme.txt"), b"outer\n")
    inner_src = os.path.join(out, "inner-src")
    write(os.path.join(inner_src, "inner.txt"), b"inside\n")
    write(os.path.join(inner_src, "more.bin"), rng.randbytes(2000))
    subprocess.check_call(["zip", "-q", "-X", os.path.join(tree, "z-inner.zip"), "inner.txt", "more.bin"],
                          cwd=inner_src)
    shutil.rmtree(inner_src)
    subprocess.check_call(["zip", "-q", "-X", "-0", h("zip-inner.zip"), "readme.txt", "z-inner.zip"], cwd=tree)
    subprocess.check_call(["7z", "a", "-tzip", "-bd", "-y", "-mx=0", h("7z-inner.zip"), "readme.txt",
                           "z-inner.zip"], cwd=tree, stdout=subprocess.DEVNULL)
    with zipfile.ZipFile(h("py-inner.zip"), "w", zipfile.ZIP_STORED) as zf:
        for name in ("readme.txt", "z-inner.zip"):
            zf.write(os.path.join(tree, name), name)


# --- names, methods, folders ------------------------------------------------

def make_names(out, rng):
    os.makedirs(out, exist_ok=True)
    h = lambda name: os.path.join(out, name)
    ok = (b"ok.txt", b"fine\n", {})
    deep = lambda n: b"/".join([b"d"] * n) + b"/x.txt"
    raw_zip(h("deep-ok.zip"), [ok, (deep(127), b"deep\n", {})])  # 128 levels with the file
    raw_zip(h("deep.zip"), [ok, (deep(128), b"deep\n", {})])
    raw_zip(h("element-ok.zip"), [ok, (b"e" * 255, b"long\n", {})])
    raw_zip(h("element.zip"), [ok, (b"e" * 256, b"long\n", {})])
    raw_zip(h("name.zip"), [ok, (b"/".join([b"n" * 200] * 20) + b"/" + b"x" * 96, b"long\n", {})])
    # One name of 65,000 bytes and many levels.
    raw_zip(h("huge-name.zip"), [ok, (b"e0/" + b"a/" * 32497 + b"x", b"huge\n", {})])

    # Short names beside long names they can stand for (on Windows one file).
    raw_zip(h("alias.zip"), [(b"QuastelPlayerWin.exe", b"MZ long\n", {}), (b"QUASTE~1.EXE", b"MZ short\n", {})])
    raw_zip(h("alias-folder.zip"), [(b"Program Files/a.txt", b"a\n", {}), (b"PROGRA~1/b.txt", b"b\n", {})])
    raw_zip(h("alias-hashed.zip"), [(b"QuastelPlayerWin.exe", b"MZ long\n", {}), (b"QU1A2B~1.EXE", b"MZ\n", {})])
    # A short-looking name with nothing it could stand for.
    raw_zip(h("alias-none.zip"), [(b"readme.txt", b"r\n", {}), (b"DATA~1.TXT", b"d\n", {}),
                                  (b"sub/QUASTE~1.EXE", b"s\n", {}), (b"QuastelPlayerWin.dll", b"l\n", {})])

    # Encrypted entries and other methods, as the tools make them.
    src = os.path.join(out, "methods-src")
    write(os.path.join(src, "readme.txt"), b"Quastel client\n" * 50)
    run(["zip", "-q", "-X", "-P", "secret", h("encrypted-zip.zip"), "readme.txt"], src)
    run(["7z", "a", "-tzip", "-bd", "-y", "-psecret", "-mem=ZipCrypto", h("encrypted-7z.zip"), "readme.txt"], src)
    run(["7z", "a", "-tzip", "-bd", "-y", "-psecret", "-mem=AES256", h("aes-7z.zip"), "readme.txt"], src)
    run(["zip", "-q", "-X", "-Z", "bzip2", h("bzip2-zip.zip"), "readme.txt"], src)
    run(["7z", "a", "-tzip", "-bd", "-y", "-mm=LZMA", h("lzma-7z.zip"), "readme.txt"], src)
    run(["7z", "a", "-tzip", "-bd", "-y", "-mm=PPMd", h("ppmd-7z.zip"), "readme.txt"], src)
    wait_all()
    shutil.rmtree(src)

    # Folders that only the local headers list, more than the stream makes
    # before the central directory confirms them; the directory lists the
    # files alone.
    local = [(b"f%05d/" % i, b"", {"method": 0}) for i in range(4200)]
    local += [(b"ok.txt", b"fine\n", {}), (b"sub/y.txt", b"y\n", {})]
    layout_zip(h("local-folders.zip"), local, [(4200, {}), (4201, {})])

    # More local headers than an archive may hold, all of one folder, before
    # a file; the directory lists the file alone.
    local = [(b"a/", b"", {"method": 0})] * 100001 + [(b"x.txt", b"x\n", {})]
    layout_zip(h("local-entries.zip"), local, [(100001, {})])

    # Inflated, the data fill the stream's 1 MiB buffer just as the last byte
    # of input is taken.
    with zipfile.ZipFile(h("buffer-edge.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("edge.bin", bytes((1 << 20) + 26))
        zf.writestr("ok.txt", b"fine\n")

    # Deflate streams that end exactly at the end of the stream's 1 MiB
    # input buffer, 3 bytes into the next one, and at the end of the second.
    for comp in (1 << 20, (1 << 20) + 3, 2 << 20):
        data, payload = deflate_exactly(rng, comp)
        raw_zip(h("input-edge-%d.zip" % comp), [(b"edge.bin", data, {"payload": payload}), ok])


def deflate_exactly(rng, comp):
    """Data whose raw deflate stream (zlib's, level 6) is exactly `comp`
    bytes, ending in a Huffman-coded block: data of 16 symbols compressed in
    pieces until the rest fits, then the length of the last piece searched."""
    table = bytes(65 + (i & 15) for i in range(256))
    data = rng.randbytes(2 * comp + (1 << 20)).translate(table)
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    out, at = b"", 0
    while len(out) + len(c.copy().flush()) + 40000 < comp:
        out += c.compress(data[at:at + (1 << 16)])
        at += 1 << 16

    def finished(n):
        t = c.copy()
        return out + t.compress(data[at:at + n]) + t.flush()

    lo, hi = 0, 1 << 18
    while lo < hi:
        mid = (lo + hi) // 2
        if len(finished(mid)) < comp:
            lo = mid + 1
        else:
            hi = mid
    for n in range(lo, lo + 400):
        payload = finished(n)
        if len(payload) == comp:
            return data[:at + n], payload
    raise RuntimeError("no stream of %d bytes" % comp)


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
    make_directory(os.path.join(out, "directory"), rng)
    make_names(os.path.join(out, "names"), rng)
    make_install(os.path.join(out, "install"), rng)
    wait_all()
    write(os.path.join(out, ".complete"), b"")


if __name__ == "__main__":
    main()
