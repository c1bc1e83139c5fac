"""Authenticode signing of the release exe (cmake/AuthenticodeSign.cmake, run
by the build after linking when QUASTEL_AUTHENTICODE_CERT is set): with a
throwaway self-signed certificate, as PEM certificate and key and as a
password-protected PKCS#12 file, the signed program verifies with
osslsigncode against that certificate and is still the same program; a
signing that fails leaves the exe as it was; and the exe this build made is
signed exactly when the build was given a certificate.

    authenticode_test.py CMAKE OSSLSIGNCODE EXE [CERT]
"""
import hashlib
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CMAKE, OSSLSIGNCODE, EXE = sys.argv[1:4]
BUILD_CERT = sys.argv[4] if len(sys.argv) > 4 else ""
del sys.argv[1:]
SCRIPT = Path(__file__).resolve().parents[2] / "cmake" / "AuthenticodeSign.cmake"


def run(*cmd, cwd=None):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, cwd=cwd, timeout=120)


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def program_bytes(path):
    """The file without what signing changes besides adding the signature:
    the PE header's checksum and the padding to a multiple of 8 bytes."""
    b = bytearray(Path(path).read_bytes())
    pe = int.from_bytes(b[0x3C:0x40], "little")
    b[pe + 0x58:pe + 0x5C] = bytes(4)
    return bytes(b).rstrip(b"\0")


class Authenticode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="quastel-sign-"))
        d = cls.dir
        r = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=Quastel throwaway signing test", "-addext",
                "extendedKeyUsage=codeSigning", "-keyout", d / "key.pem", "-out", d / "cert.pem")
        assert r.returncode == 0, r.stderr
        (d / "password").write_text("throwaway\n")
        r = run("openssl", "pkcs12", "-export", "-in", d / "cert.pem", "-inkey", d / "key.pem",
                "-passout", "pass:throwaway", "-out", d / "cert.pfx")
        assert r.returncode == 0, r.stderr
        # The program as linked: the build's exe, without the build's own
        # signature when it has one.
        cls.base = d / "base.exe"
        if BUILD_CERT:
            r = run(OSSLSIGNCODE, "remove-signature", "-in", EXE, "-out", cls.base)
            assert r.returncode == 0, r.stderr
        else:
            shutil.copy(EXE, cls.base)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def sign(self, exe, **settings):
        args = ["-D%s=%s" % (k, v) for k, v in dict(OSSLSIGNCODE=OSSLSIGNCODE, EXE=exe,
                                                      **settings).items()]
        return run(CMAKE, *args, "-P", SCRIPT)

    def verify(self, exe):
        return run(OSSLSIGNCODE, "verify", "-CAfile", self.dir / "cert.pem", "-in", exe)

    def test_signed_exe_verifies(self):
        d = self.dir
        for name, settings in (
                ("pem", dict(CERT=d / "cert.pem", KEY=d / "key.pem")),
                ("pkcs12", dict(CERT=d / "cert.pfx", PASSWORD_FILE=d / "password"))):
            with self.subTest(name):
                exe = d / ("%s.exe" % name)
                shutil.copy(self.base, exe)
                r = self.sign(exe, **settings)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                r = self.verify(exe)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("Signature verification: ok", r.stdout)
                self.assertIn("Quastel Installer", r.stdout)  # the description
                self.assertIn("sha256", r.stdout.lower())
                # The same program: the signature only adds its own bytes.
                unsigned = d / ("%s-unsigned.exe" % name)
                r = run(OSSLSIGNCODE, "remove-signature", "-in", exe, "-out", unsigned)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(program_bytes(unsigned), program_bytes(self.base))
                self.assertFalse(Path(str(exe) + ".signed").exists())

    def test_failed_signing_leaves_the_exe(self):
        d = self.dir
        exe = d / "failed.exe"
        shutil.copy(self.base, exe)
        (d / "other.pem").write_text("not a key\n")
        r = self.sign(exe, CERT=d / "cert.pem", KEY=d / "other.pem")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("signing", r.stderr)
        self.assertEqual(digest(exe), digest(self.base))
        self.assertFalse(Path(str(exe) + ".signed").exists())

    def test_build_signs_only_with_a_certificate(self):
        r = run(OSSLSIGNCODE, "verify", "-in", EXE)
        if BUILD_CERT.endswith((".pfx", ".p12")):
            self.assertNotIn("No signature found", r.stdout + r.stderr)
        elif BUILD_CERT:
            r = run(OSSLSIGNCODE, "verify", "-CAfile", BUILD_CERT, "-in", EXE)
            self.assertIn("Signature verification: ok", r.stdout, r.stdout + r.stderr)
        else:
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("No signature found", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
