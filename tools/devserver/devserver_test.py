#!/usr/bin/python3
"""The devserver as it is started by hand: what it prints, that it serves the
store over HTTPS with its CA, that it ends on SIGTERM, on the shutdown
request and after its lifetime, that its PlaceLauncher script answers as
the tests that use it expect, and that --signer serves minisign's signatures
of the store's files."""

import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CERTS = sys.argv.pop(1)


class DevServerCli(unittest.TestCase):
    def start(self, *extra, files=None):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "version"), "w") as f:
            f.write("1.2.3\n")
        for name, data in (files or {}).items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        info = os.path.join(root, "info.json")
        p = subprocess.Popen([os.path.join(HERE, "devserver"), "--root", root, "--port", "0",
                              "--cert-dir", CERTS, "--info-file", info, *extra],
                             stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        lines = [p.stdout.readline() for _ in range(4)]
        with open(info) as f:
            return p, json.load(f), lines

    def get(self, info, path):
        ctx = ssl.create_default_context(cafile=info["ca"])
        with urllib.request.urlopen("https://localhost:%d%s" % (info["port"], path), context=ctx) as r:
            return r.read()

    def plain(self, info, path):
        """Status line and body of a plain-HTTP GET, on a connection of its own."""
        c = http.client.HTTPConnection("localhost", info["httpPort"], timeout=30)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return "%d %s %s" % (r.status, r.reason, r.read().decode())
        finally:
            c.close()

    def script(self, info, replies):
        data = json.dumps(replies).encode()
        req = urllib.request.Request("http://localhost:%d/_control/placelauncher" % info["httpPort"], data)
        with urllib.request.urlopen(req) as r:
            self.assertEqual(r.read(), b"ok\n")

    def test_prints_where_it_listens_and_serves_the_store(self):
        p, info, lines = self.start("--http-port", "0")
        self.assertIn("https://localhost:%d/" % info["port"], lines[1])
        self.assertIn("http://localhost:%d/" % info["httpPort"], lines[2])
        self.assertIn("CA file " + info["ca"], lines[3])
        self.assertEqual(self.get(info, "/version"), b"1.2.3\n")
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)

    def test_shutdown_request_and_lifetime_end_it(self):
        p, info, _ = self.start()
        self.assertEqual(self.get(info, "/_control/shutdown"), b"bye\n")
        self.assertEqual(p.wait(10), 0)
        start = time.monotonic()
        p, info, _ = self.start("--max-lifetime", "1")
        self.assertEqual(p.wait(20), 0)
        self.assertLess(time.monotonic() - start, 20)

    def test_placelauncher_script_replies_in_order_then_repeats_the_last(self):
        _, info, _ = self.start("--http-port", "0")
        self.script(info, [{"status": 200, "json": {"status": 1}},
                           {"status": 503, "body": "busy"},
                           {"status": 200, "json": {"status": 2, "joinScriptUrl": "j"}}])
        got = [self.plain(info, "/Game/PlaceLauncher.ashx?request=RequestGame&placeId=1") for _ in range(4)]
        self.assertEqual(got, ['200 OK {"status": 1}', "503 Service Unavailable busy",
                               '200 OK {"status": 2, "joinScriptUrl": "j"}',
                               '200 OK {"status": 2, "joinScriptUrl": "j"}'])
        self.assertEqual(self.get(info, "/_control/count?path=/Game/PlaceLauncher.ashx"), b"4")

    def test_placelauncher_script_can_drop_the_connection(self):
        _, info, _ = self.start("--http-port", "0")
        self.script(info, [{"drop": True}, {"status": 200, "body": "{}"}])
        with self.assertRaises(http.client.RemoteDisconnected):
            self.plain(info, "/Game/PlaceLauncher.ashx")
        self.assertEqual(self.plain(info, "/Game/PlaceLauncher.ashx"), "200 OK {}")

    def test_signer_answers_with_minisigns_signature(self):
        keys = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, keys, True)
        pub, key = os.path.join(keys, "k.pub"), os.path.join(keys, "k.key")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        exe = os.urandom(3 << 20)
        _, info, _ = self.start("--signer", key, files={
            "QuastelBootstrapper.exe": exe, "kept.zip": b"archive", "kept.zip.minisig": b"its own"})
        served = os.path.join(keys, "served.minisig")
        with open(served, "wb") as f:
            f.write(self.get(info, "/QuastelBootstrapper.exe.minisig"))
        signed = os.path.join(keys, "QuastelBootstrapper.exe")
        with open(signed, "wb") as f:
            f.write(exe)
        check = subprocess.run(["minisign", "-V", "-p", pub, "-m", signed, "-x", served],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        with open(served) as f:
            self.assertEqual(f.read().splitlines()[1][:2], "RU")  # "ED": the pre-hashed form
        self.assertEqual(self.get(info, "/kept.zip.minisig"), b"its own")  # the store's file wins
        for missing in ("/missing.zip.minisig", "/QuastelBootstrapper.exe.sig"):
            with self.assertRaises(urllib.error.HTTPError) as e:
                self.get(info, missing)
            self.assertEqual(e.exception.code, 404)


if __name__ == "__main__":
    unittest.main()
