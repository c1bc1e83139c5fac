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
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from devserver_process import DevServer  # noqa: E402

CERTS = sys.argv.pop(1)


class DevServerCli(unittest.TestCase):
    def start(self, *extra, lifetime=600, files=None):
        """The server started as by hand (the devserver command), with
        `files` in its store, and the first four lines it prints."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "version"), "w") as f:
            f.write("1.2.3\n")
        for name, data in (files or {}).items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        server = DevServer(root, CERTS, args=extra, lifetime=lifetime,
                           program=[os.path.join(HERE, "devserver")], stdout=subprocess.PIPE)
        self.addCleanup(server.close)
        return server, [server.proc.stdout.readline() for _ in range(4)]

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
        server, lines = self.start("--http-port", "0")
        info = server.info
        self.assertIn("https://localhost:%d/" % info["port"], lines[1])
        self.assertIn("http://localhost:%d/" % info["httpPort"], lines[2])
        self.assertIn("CA file " + info["ca"], lines[3])
        self.assertEqual(server.get("/version"), b"1.2.3\n")
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.proc.wait(10), 0)

    def test_shutdown_request_and_lifetime_end_it(self):
        server, _ = self.start()
        self.assertEqual(server.get("/_control/shutdown"), b"bye\n")
        self.assertEqual(server.proc.wait(10), 0)
        start = time.monotonic()
        server, _ = self.start(lifetime=1)
        self.assertEqual(server.proc.wait(20), 0)
        self.assertLess(time.monotonic() - start, 20)

    def test_placelauncher_script_replies_in_order_then_repeats_the_last(self):
        server, _ = self.start("--http-port", "0")
        info = server.info
        self.script(info, [{"status": 200, "json": {"status": 1}},
                           {"status": 503, "body": "busy"},
                           {"status": 200, "json": {"status": 2, "joinScriptUrl": "j"}}])
        got = [self.plain(info, "/Game/PlaceLauncher.ashx?request=RequestGame&placeId=1") for _ in range(4)]
        self.assertEqual(got, ['200 OK {"status": 1}', "503 Service Unavailable busy",
                               '200 OK {"status": 2, "joinScriptUrl": "j"}',
                               '200 OK {"status": 2, "joinScriptUrl": "j"}'])
        self.assertEqual(server.get("/_control/count?path=/Game/PlaceLauncher.ashx"), b"4")

    def test_placelauncher_script_can_drop_the_connection(self):
        server, _ = self.start("--http-port", "0")
        info = server.info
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
        server, _ = self.start("--signer", key, files={
            "QuastelBootstrapper.exe": exe, "kept.zip": b"archive", "kept.zip.minisig": b"its own"})
        served = os.path.join(keys, "served.minisig")
        with open(served, "wb") as f:
            f.write(server.get("/QuastelBootstrapper.exe.minisig"))
        signed = os.path.join(keys, "QuastelBootstrapper.exe")
        with open(signed, "wb") as f:
            f.write(exe)
        check = subprocess.run(["minisign", "-V", "-p", pub, "-m", signed, "-x", served],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        with open(served) as f:
            self.assertEqual(f.read().splitlines()[1][:2], "RU")  # "ED": the pre-hashed form
        self.assertEqual(server.get("/kept.zip.minisig"), b"its own")  # the store's file wins
        for missing in ("/missing.zip.minisig", "/QuastelBootstrapper.exe.sig"):
            with self.assertRaises(urllib.error.HTTPError) as e:
                server.get(missing)
            self.assertEqual(e.exception.code, 404)


if __name__ == "__main__":
    unittest.main()
