"""Authenticode signing of the release exe (cmake/AuthenticodeSign.cmake, run
by the build after linking when QUASTEL_AUTHENTICODE_CERT is set): with a
throwaway self-signed certificate, as PEM certificate and key, as a
password-protected PKCS#12 file, and with the key (and the certificate) on a
software token (softhsm2, through its PKCS#11 module and OpenSSL's pkcs11
engine, the key named by a pkcs11: URI, as keys sold since June 2023 live on
a token or an HSM), the signed program verifies with osslsigncode against
that certificate and is still the same program; a signing that fails (a
wrong PIN among them) leaves the exe as it was; a release configure that
signs without a time stamp warns; and the exe this build made is signed
exactly when the build was given a certificate.

    authenticode_test.py CMAKE OSSLSIGNCODE EXE [CERT]
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CMAKE, OSSLSIGNCODE, EXE = sys.argv[1:4]
BUILD_CERT = sys.argv[4] if len(sys.argv) > 4 else ""
del sys.argv[1:]
CMAKE_DIR = Path(__file__).resolve().parents[2] / "cmake"
SCRIPT = CMAKE_DIR / "AuthenticodeSign.cmake"
# Debian's softhsm2, libengine-pkcs11-openssl and opensc's pkcs11-tool
# (scripts/setup.sh).
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PKCS11_ENGINE = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so"
TOKEN_URI = "pkcs11:token=quastel-test;object=signing"
PIN = "20230601"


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
        # A software token of its own, holding the key and the certificate.
        tokens = d / "tokens"
        tokens.mkdir()
        (d / "softhsm2.conf").write_text("directories.tokendir = %s\nobjectstore.backend = file\n"
                                         % tokens)
        os.environ["SOFTHSM2_CONF"] = str(d / "softhsm2.conf")
        r = run("softhsm2-util", "--init-token", "--free", "--label", "quastel-test", "--pin", PIN,
                "--so-pin", "throwaway-so")
        assert r.returncode == 0, r.stdout + r.stderr
        r = run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d / "key.pem", "-out", d / "key8.pem")
        assert r.returncode == 0, r.stderr
        r = run("softhsm2-util", "--import", d / "key8.pem", "--token", "quastel-test", "--label",
                "signing", "--id", "01", "--pin", PIN)
        assert r.returncode == 0, r.stdout + r.stderr
        r = run("openssl", "x509", "-in", d / "cert.pem", "-outform", "DER", "-out", d / "cert.der")
        assert r.returncode == 0, r.stderr
        r = run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", PIN, "--write-object",
                d / "cert.der", "--type", "cert", "--id", "01", "--label", "signing")
        assert r.returncode == 0, r.stdout + r.stderr
        (d / "pin").write_text(PIN + "\n")
        (d / "wrong-pin").write_text("00000000\n")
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
        token = dict(PKCS11_MODULE=SOFTHSM_MODULE, PKCS11_ENGINE=PKCS11_ENGINE)
        cases = [
            ("pem", dict(CERT=d / "cert.pem", KEY=d / "key.pem")),
            ("pkcs12", dict(CERT=d / "cert.pfx", PASSWORD_FILE=d / "password")),
            ("token, PIN in a file", dict(CERT=d / "cert.pem", KEY=TOKEN_URI + ";type=private",
                                          PASSWORD_FILE=d / "pin", **token)),
            ("token, PIN in the URI, engine found by OpenSSL",
             dict(CERT=d / "cert.pem", KEY=TOKEN_URI + ";type=private?pin-value=" + PIN,
                  PKCS11_MODULE=SOFTHSM_MODULE)),
            ("token, its certificate too", dict(CERT=TOKEN_URI + ";type=cert",
                                                KEY=TOKEN_URI + ";type=private",
                                                PASSWORD_FILE=d / "pin", **token)),
        ]
        for name, settings in cases:
            with self.subTest(name):
                exe = d / ("%s.exe" % name.replace(" ", "-").replace(",", ""))
                shutil.copy(self.base, exe)
                r = self.sign(exe, **settings)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                r = self.verify(exe)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("Signature verification: ok", r.stdout)
                self.assertIn("Quastel Installer", r.stdout)  # the description
                self.assertIn("sha256", r.stdout.lower())
                # The same program: the signature only adds its own bytes.
                unsigned = d / ("%s-unsigned.exe" % exe.stem)
                r = run(OSSLSIGNCODE, "remove-signature", "-in", exe, "-out", unsigned)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(program_bytes(unsigned), program_bytes(self.base))
                self.assertFalse(Path(str(exe) + ".signed").exists())

    def test_failed_signing_leaves_the_exe(self):
        d = self.dir
        (d / "other.pem").write_text("not a key\n")
        token = dict(PKCS11_MODULE=SOFTHSM_MODULE, PKCS11_ENGINE=PKCS11_ENGINE)
        for name, settings, says in (
                ("not a key", dict(CERT=d / "cert.pem", KEY=d / "other.pem"), "signing"),
                ("the token's PIN wrong", dict(CERT=d / "cert.pem", KEY=TOKEN_URI + ";type=private",
                                               PASSWORD_FILE=d / "wrong-pin", **token), "signing"),
                ("no such key on the token", dict(CERT=d / "cert.pem",
                                                  KEY="pkcs11:token=quastel-test;object=none",
                                                  PASSWORD_FILE=d / "pin", **token), "signing"),
                ("a token key without its module", dict(CERT=d / "cert.pem", KEY=TOKEN_URI),
                 "PKCS#11 module")):
            with self.subTest(name):
                exe = d / "failed.exe"
                shutil.copy(self.base, exe)
                r = self.sign(exe, **settings)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(says, r.stderr)
                self.assertEqual(digest(exe), digest(self.base))
                self.assertFalse(Path(str(exe) + ".signed").exists())

    def test_release_signing_without_a_time_stamp_warns(self):
        """At configure time, once: a signature without a time stamp dies
        with the certificate."""
        project = self.dir / "configure"
        project.mkdir(exist_ok=True)
        (project / "CMakeLists.txt").write_text(
            "cmake_minimum_required(VERSION 3.25)\nproject(signing NONE)\n"
            "list(APPEND CMAKE_MODULE_PATH \"%s\")\ninclude(Authenticode)\ninclude(Authenticode)\n"
            % CMAKE_DIR.as_posix())
        for name, settings, warns in (
                ("release, no time stamp", ["-DCMAKE_BUILD_TYPE=Release"], True),
                ("release, a time stamp", ["-DCMAKE_BUILD_TYPE=Release",
                                           "-DQUASTEL_AUTHENTICODE_TIMESTAMP_URL=http://127.0.0.1:1/"],
                 False),
                ("debug: nothing is signed", ["-DCMAKE_BUILD_TYPE=Debug"], False)):
            with self.subTest(name):
                build = self.dir / ("configure-" + name.split(",")[0].split(":")[0])
                shutil.rmtree(build, ignore_errors=True)
                r = run(CMAKE, "-S", project, "-B", build, "-DQUASTEL_AUTHENTICODE_CERT=%s" % (
                    self.dir / "cert.pem"), *settings)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(r.stderr.count("signed without a time stamp"), 1 if warns else 0,
                                 r.stderr)

    def test_build_signs_only_with_a_certificate(self):
        r = run(OSSLSIGNCODE, "verify", "-in", EXE)
        if BUILD_CERT.endswith((".pfx", ".p12")) or BUILD_CERT.startswith("pkcs11:"):
            self.assertNotIn("No signature found", r.stdout + r.stderr)
        elif BUILD_CERT:
            r = run(OSSLSIGNCODE, "verify", "-CAfile", BUILD_CERT, "-in", EXE)
            self.assertIn("Signature verification: ok", r.stdout, r.stdout + r.stderr)
        else:
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("No signature found", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
