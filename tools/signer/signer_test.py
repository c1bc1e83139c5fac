#!/usr/bin/python3
"""The signing tool as a publisher uses it: a key pair, signatures that its
own check and only its own key accept, and the devserver answering P.sig
with the tool's signature for a store file that has none."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error

SIGNER, DEVSERVER = sys.argv.pop(1), sys.argv.pop(1)
sys.path.insert(0, os.path.dirname(os.path.abspath(DEVSERVER)))
from devserver_process import DevServer  # noqa: E402


def run(*args):
    return subprocess.run([SIGNER, *args], capture_output=True)


class Signer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.key = os.path.join(self.dir, "update.key")
        made = run("keygen", self.key)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.public = made.stdout.decode().strip()
        self.file = os.path.join(self.dir, "QuastelBootstrapper.exe")
        with open(self.file, "wb") as f:
            f.write(os.urandom(3 << 20))

    def test_keys_and_signatures(self):
        self.assertRegex(self.public, r"^[0-9a-f]{64}$")
        self.assertEqual(oct(os.stat(self.key).st_mode & 0o777), "0o600")
        self.assertEqual(run("public", self.key).stdout.decode().strip(), self.public)
        # An existing key is never replaced.
        again = run("keygen", self.key)
        self.assertNotEqual(again.returncode, 0)
        self.assertEqual(run("public", self.key).stdout.decode().strip(), self.public)

        self.assertEqual(run("sign", self.key, self.file).returncode, 0)
        with open(self.file + ".sig", "rb") as f:
            sig = f.read()
        self.assertEqual(len(sig), 64)
        self.assertEqual(run("sign", self.key, self.file, "-").stdout, sig)  # deterministic
        self.assertEqual(run("verify", self.public, self.file).returncode, 0)

        other = os.path.join(self.dir, "other.key")
        other_public = run("keygen", other).stdout.decode().strip()
        self.assertEqual(run("verify", other_public, self.file).returncode, 1)
        with open(self.file, "r+b") as f:
            f.seek(2 << 20)
            b = f.read(1)
            f.seek(2 << 20)
            f.write(bytes([b[0] ^ 1]))
        self.assertEqual(run("verify", self.public, self.file).returncode, 1)
        self.assertEqual(run("verify", "00" * 31, self.file).returncode, 2)
        self.assertEqual(run("public", self.file).returncode, 1)  # no key in it

    def test_devserver_serves_signatures(self):
        store = os.path.join(self.dir, "store")
        os.makedirs(store)
        shutil.copy(self.file, os.path.join(store, "QuastelBootstrapper.exe"))
        with open(os.path.join(store, "kept.zip"), "wb") as f:
            f.write(b"archive")
        with open(os.path.join(store, "kept.zip.sig"), "wb") as f:
            f.write(b"x" * 64)
        server = DevServer(store, os.path.join(self.dir, "certs"), lifetime=120,
                           args=("--signer", SIGNER, self.key), program=[sys.executable, DEVSERVER])
        self.addCleanup(server.close)
        get = server.get

        served = os.path.join(self.dir, "served.sig")
        with open(served, "wb") as f:
            f.write(get("/QuastelBootstrapper.exe.sig"))
        self.assertEqual(run("verify", self.public, self.file, served).returncode, 0)
        self.assertEqual(get("/kept.zip.sig"), b"x" * 64)  # a .sig file of the store wins
        with self.assertRaises(urllib.error.HTTPError) as e:
            get("/missing.zip.sig")
        self.assertEqual(e.exception.code, 404)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(1 if failed else 0)
