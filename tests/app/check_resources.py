"""The Windows exe must carry its resources: the manifest (per-monitor v2
DPI awareness, UTF-8 code page), the icon GLFW hands to the window
("GLFW_ICON", several sizes) and a version resource saying 2.3. The
uninstaller it places carries its own manifest (run as the user who starts
it: a program named "Uninstall" is otherwise taken for an installer and
elevated; long paths, per-monitor DPI, themed message boxes) and version.

    check_resources.py EXE UNINSTALLER_EXE
"""
import struct
import sys
import unittest
import zlib

EXE = sys.argv.pop(1)
UNINSTALLER = sys.argv.pop(1)
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def resources(path):
    """{type: {name or id: [data of each language]}} from the PE's .rsrc."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    nsections, optsize = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    assert struct.unpack_from("<H", data, opt)[0] == 0x20B, "not PE32+"
    rsrc_rva, _ = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
    sections = []
    for i in range(nsections):
        s = opt + optsize + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
        sections.append((va, max(vsize, rawsize), raw))

    def off(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(hex(rva))

    base = off(rsrc_rva)

    def entries(d):
        named, ids = struct.unpack_from("<12xHH", data, base + d)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + d + 16 + 8 * i)
            if name & 0x80000000:
                n = base + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", data, n)[0]
                name = data[n + 2:n + 2 + 2 * length].decode("utf-16-le")
            yield name, target

    out = {}
    for rtype, t in entries(0):
        out[rtype] = {}
        for name, n in entries(t & 0x7FFFFFFF):
            blobs = []
            for _, leaf in entries(n & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                blobs.append(data[off(rva):off(rva) + size])
            out[rtype][name] = blobs
    return out


def check_manifest(test, manifest):
    """What both programs' manifests must say, checked by name and namespace:
    Windows ignores a setting silently when either is off."""
    import xml.etree.ElementTree as ET
    root = ET.fromstring(manifest)
    ws16 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
    test.assertEqual([e.text for e in root.iter(ws16 + "dpiAwareness")], ["PerMonitorV2"])
    test.assertEqual([e.text for e in root.iter(ws16 + "longPathAware")], ["true"])
    # The themed controls of Common Controls 6.
    asm = "{urn:schemas-microsoft-com:asm.v1}"
    deps = [a for d in root.iter(asm + "dependentAssembly") for a in
            [i.attrib for i in d.iter(asm + "assemblyIdentity")]]
    test.assertIn({"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                   "version": "6.0.0.0", "processorArchitecture": "*",
                   "publicKeyToken": "6595b64144ccf1df", "language": "*"}, deps)
    # Windows 10 and 11.
    compat = "{urn:schemas-microsoft-com:compatibility.v1}"
    test.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                  [e.attrib.get("Id") for e in root.iter(compat + "supportedOS")])
    return root


def check_version(test, res):
    blob = res[RT_VERSION][1][0]
    fixed = blob.index(struct.pack("<I", 0xFEEF04BD))
    ms, ls = struct.unpack_from("<II", blob, fixed + 8)
    test.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), (2, 3, 0, 0))
    test.assertIn("2.3".encode("utf-16-le"), blob)


class WindowsResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.res = resources(EXE)

    def test_manifest(self):
        manifest = self.res[RT_MANIFEST][1][0].decode("utf-8")
        self.assertIn(">UTF-8</activeCodePage>", manifest)
        check_manifest(self, manifest)

    def test_icon(self):
        """Several sizes, each entry whole: the 256-pixel one a PNG (zlib
        stream and all), the smaller ones 32-bit BMPs of their size."""
        group = self.res[RT_GROUP_ICON]["GLFW_ICON"][0]
        count = struct.unpack_from("<HHH", group)[2]
        self.assertGreaterEqual(count, 3)
        sizes = []
        for i in range(count):
            w, h, _, _, _, bpp, size, rid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            w, h = w or 256, h or 256
            sizes.append(w)
            with self.subTest(size=w):
                icon = self.res[RT_ICON][rid][0]
                self.assertEqual(len(icon), size)
                if w == 256:
                    self.assertEqual(icon[:8], b"\x89PNG\r\n\x1a\n")
                    self.assertEqual(struct.unpack_from(">4sIIBB", icon, 12),
                                     (b"IHDR", 256, 256, 8, 6))
                    idat, pos = b"", 8
                    while pos < len(icon):
                        length, tag = struct.unpack_from(">I4s", icon, pos)
                        if tag == b"IDAT":
                            idat += icon[pos + 8:pos + 8 + length]
                        pos += 12 + length
                    self.assertEqual(len(zlib.decompress(idat)), 256 * (1 + 256 * 4))
                else:
                    self.assertEqual(struct.unpack_from("<IiiHH", icon), (40, w, 2 * h, 1, 32))
                    self.assertEqual(bpp, 32)
                    self.assertEqual(len(icon), 40 + w * h * 4 + h * ((w + 31) // 32 * 4))
        self.assertIn(256, sizes)

    def test_version(self):
        check_version(self, self.res)


class UninstallerResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.res = resources(UNINSTALLER)

    def test_manifest(self):
        root = check_manifest(self, self.res[RT_MANIFEST][1][0].decode("utf-8"))
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        self.assertEqual([e.attrib for e in root.iter(v3 + "requestedExecutionLevel")],
                         [{"level": "asInvoker", "uiAccess": "false"}])

    def test_version(self):
        check_version(self, self.res)


if __name__ == "__main__":
    unittest.main()
