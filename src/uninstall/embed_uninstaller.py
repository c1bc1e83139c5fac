"""Writes a C++ source holding the uninstaller's bytes, deflated (zlib), for
the bootstrapper to carry: uninstallerDeflated() and uninstallerSize.
    embed_uninstaller.py UNINSTALLER OUT.cpp"""
import sys
import zlib

data = open(sys.argv[1], "rb").read()
packed = zlib.compress(data, 9)
rows = ["".join("0x%02x," % b for b in packed[i:i + 32]) for i in range(0, len(packed), 32)]
with open(sys.argv[2], "w") as out:
    out.write("""// Generated from the uninstaller at build time; do not edit.
#include <cstddef>
#include <span>
namespace quastel::uninstall {
namespace {
const unsigned char data[%d] = {
%s
};
}  // namespace
std::span<const unsigned char> uninstallerDeflated() { return data; }
extern const size_t uninstallerSize = %d;
}  // namespace quastel::uninstall
""" % (len(packed), "\n".join(rows), len(data)))
