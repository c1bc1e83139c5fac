#!/usr/bin/env python3
"""Client archives for the long-path test, made with Python's zipfile.

long-paths.zip      the client and an entry whose path in a client folder
                    passes 260 characters
trailing-names.zip  the client and names ending in a dot or a blank, which
                    only some systems keep as they are
"""
import os
import sys
import zipfile

EXE = "QuastelPlayerWin.exe"
# 3 folders and a file: 90 + 1 + 90 + 1 + 60 + 1 + 24 characters below the
# client folder, so with any app folder the full path passes 260.
LONG = "content/" + "f" * 90 + "/" + "g" * 90 + "/" + "h" * 60 + "/" + "long-named-asset-000.dat"
TRAILING = ["content/ends with a dot.", "content/ends with a blank ", "content/folder./inside.txt",
            "content/folder /inside.txt"]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with zipfile.ZipFile(os.path.join(out, "long-paths.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(EXE, b"MZ long paths client\n")
        zf.writestr(LONG, b"far down\n" * 100)
    with zipfile.ZipFile(os.path.join(out, "trailing-names.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(EXE, b"MZ trailing names client\n")
        for name in TRAILING:
            zf.writestr(name, name.encode())
    with zipfile.ZipFile(os.path.join(out, "next.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(EXE, b"MZ next client\n")
    open(os.path.join(out, ".complete"), "w").close()


if __name__ == "__main__":
    main()
