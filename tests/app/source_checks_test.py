"""The program's build checks fed known-bad input: each must reject it, and
say where.

    source_checks_test.py [--link NM BAD_EXE STRIP] [--imports OBJDUMP BAD_EXE]

The source check of atomic waits runs on testdata/atomic_waits_bad.cpp.txt
(its lines marked "flagged" must be reported, no others); in the Windows
build the link check runs on that fixture as built, and on a stripped copy
of it, and the imports check on testdata/imports_bad.c as built.
"""
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
FIXTURE = HERE / "testdata" / "atomic_waits_bad.cpp.txt"
ARGS = {}
argv = sys.argv[1:]
while argv and argv[0] in ("--link", "--imports"):
    n = 3 if argv[0] == "--link" else 2
    ARGS[argv[0]] = argv[1:1 + n]
    argv = argv[1 + n:]
sys.argv[1:] = argv


def check(script, *args):
    r = subprocess.run([sys.executable, str(HERE / script), *map(str, args)], capture_output=True,
                       text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


class AtomicWaits(unittest.TestCase):
    def test_sources_with_atomic_waits_are_rejected_line_by_line(self):
        with tempfile.TemporaryDirectory() as root:
            (Path(root) / "src").mkdir()
            shutil.copy(FIXTURE, Path(root) / "src" / "waits.cpp")
            rc, out = check("check_atomic_waits.py", "--sources", root)
        self.assertEqual(rc, 1, out)
        marked = [no for no, line in enumerate(FIXTURE.read_text().splitlines(), 1)
                  if line.endswith("// flagged")]
        found = sorted({int(m) for m in re.findall(r"^FAIL: src/waits\.cpp:(\d+): ", out, re.M)})
        self.assertEqual(found, marked, out)
        self.assertIn("0 passed, 1 failed", out)

    @unittest.skipUnless("--link" in ARGS, "the Windows build's executables")
    def test_linked_atomic_waits_and_a_stripped_executable_are_rejected(self):
        nm, exe, strip = ARGS["--link"]
        rc, out = check("check_atomic_waits.py", "--link", nm, exe)
        self.assertEqual(rc, 1, out)
        self.assertIn("the atomic-wait pool", out)
        self.assertIn("a semaphore on atomic waits", out)
        with tempfile.TemporaryDirectory() as d:
            stripped = Path(d) / "stripped.exe"
            subprocess.run([strip, "-o", str(stripped), exe], check=True)
            rc, out = check("check_atomic_waits.py", "--link", nm, stripped)
        self.assertEqual(rc, 1, out)
        self.assertIn("no symbol table to check", out)


class Imports(unittest.TestCase):
    @unittest.skipUnless("--imports" in ARGS, "the Windows build's executables")
    def test_foreign_searched_and_console_imports_are_rejected(self):
        objdump, exe = ARGS["--imports"]
        rc, out = check("check_imports.py", objdump, exe)
        self.assertEqual(rc, 1, out)
        fail = next((l for l in out.splitlines() if l.startswith("FAIL: ")), "")
        self.assertRegex(fail, r"non-system DLLs: \['quastel_foreign\.dll'\]")
        self.assertRegex(fail, r"not KnownDLLs: \[[^]]*'dwmapi\.dll'")
        self.assertTrue(fail.endswith("GUI subsystem: False"), fail)


if __name__ == "__main__":
    unittest.main(verbosity=2)
