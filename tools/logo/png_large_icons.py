#!/usr/bin/env python3
"""Rewrites an ICO file in place so that its 256 x 256 entries are stored as
PNG instead of uncompressed 32-bit BMP, as Windows (since Vista) and Wine
read them; the smaller entries stay as they are. The PNG holds the same
pixels (8-bit RGBA, the BMP's colour and alpha). Python's standard library
only.

    png_large_icons.py FILE.ico
"""
import struct
import sys
import zlib


def png(width, height, rows):
    """An 8-bit RGBA PNG of `rows` (top to bottom, bytes of RGBA pixels);
    each row filtered by whichever of PNG's five filters leaves the smallest
    sum of magnitudes, the usual heuristic."""
    stride = width * 4
    out = bytearray()
    prev = bytes(stride)
    for row in rows:
        candidates = []
        for kind in range(5):
            f = bytearray(stride)
            for i in range(stride):
                a = row[i - 4] if i >= 4 else 0
                b = prev[i]
                c = prev[i - 4] if i >= 4 else 0
                if kind == 0:
                    p = 0
                elif kind == 1:
                    p = a
                elif kind == 2:
                    p = b
                elif kind == 3:
                    p = (a + b) >> 1
                else:
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    p = a if pa <= pb and pa <= pc else b if pb <= pc else c
                f[i] = (row[i] - p) & 0xFF
            candidates.append((sum(v if v < 128 else 256 - v for v in f), kind, f))
        _, kind, f = min(candidates, key=lambda t: (t[0], t[1]))
        out.append(kind)
        out += f
        prev = row

    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data +
                struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(out), 9)) + chunk(b"IEND", b""))


def bmp_rows(entry):
    """The rows, top to bottom, of a 32-bit BMP icon entry as RGBA bytes."""
    size, width, height2, planes, bpp, compression = struct.unpack("<IiiHHI", entry[:20])
    if size != 40 or bpp != 32 or compression != 0 or height2 != 2 * width:
        raise ValueError("not a 32-bit uncompressed BMP icon entry")
    stride = width * 4
    rows = []
    for y in range(width):
        bgra = entry[size + (width - 1 - y) * stride:size + (width - y) * stride]
        rgba = bytearray(stride)
        rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = bgra[2::4], bgra[1::4], bgra[0::4], bgra[3::4]
        rows.append(bytes(rgba))
    return width, rows


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or kind != 1:
        raise ValueError(path + " is not an icon file")
    entries = []
    for i in range(count):
        w, h, colours, res, planes, bpp, size, offset = struct.unpack(
            "<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        body = data[offset:offset + size]
        if w == 0 and h == 0 and not body.startswith(b"\x89PNG"):
            width, rows = bmp_rows(body)
            body = png(width, width, rows)
        entries.append(((w, h, colours, res, planes, bpp), body))
    header = struct.pack("<HHH", 0, 1, count)
    offset = 6 + 16 * count
    directory, bodies = b"", b""
    for (w, h, colours, res, planes, bpp), body in entries:
        directory += struct.pack("<BBBBHHII", w, h, colours, res, planes, bpp, len(body), offset)
        bodies += body
        offset += len(body)
    with open(path, "wb") as f:
        f.write(header + directory + bodies)


if __name__ == "__main__":
    main(sys.argv[1])
