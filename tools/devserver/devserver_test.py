#!/usr/bin/python3
"""The devserver as it is started by hand: what it prints, that it serves the
store over HTTPS with its CA, that it ends on SIGTERM, on the shutdown
request and after its lifetime, that its PlaceLauncher script answers as
the tests that use it expect, and that --signer serves minisign's signatures
of the store's files. Then the store files as a static server answers them:
single byte ranges, 416, If-Range, the range fault modes, a file replaced
between requests, a body cut off at a chosen point and the transfer log."""

import email.utils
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


SIZE = 100000


class DevServerRanges(unittest.TestCase):
    """One server for all cases; every case gets fresh store files and a reset."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        cls.server = DevServer(cls.root, CERTS)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.root, True)

    def setUp(self):
        self.data = os.urandom(SIZE)
        self.other = os.urandom(SIZE // 2)
        for name, data in (("a.zip", self.data), ("b.zip", self.other), ("empty", b"")):
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(data)
        self.server.control("reset", {})
        self.conn = None

    def tearDown(self):
        if self.conn:
            self.conn.close()

    def fetch(self, path="/a.zip", method="GET", **headers):
        """Status, headers and body of a request on the case's one connection
        (a body cut off is returned as far as it came)."""
        if self.conn is None:
            self.conn = http.client.HTTPSConnection("localhost", self.server.port, context=self.server.ctx,
                                                    timeout=30)
        self.conn.request(method, path, headers={k.replace("_", "-"): v for k, v in headers.items()})
        r = self.conn.getresponse()
        try:
            body = r.read()
        except http.client.IncompleteRead as e:
            body = e.partial
            self.conn.close()
            self.conn = None
        return r.status, r.headers, body

    def faults(self, faults):
        self.assertEqual(self.server.control("faults", faults), "ok\n")

    def test_single_ranges_on_one_connection(self):
        n = SIZE
        cases = [  # Range, status, Content-Range, the body's slice of the file
            ("bytes=0-99", 206, "bytes 0-99/%d" % n, slice(0, 100)),
            ("bytes=99990-", 206, "bytes 99990-99999/%d" % n, slice(99990, n)),
            ("bytes=-10", 206, "bytes 99990-99999/%d" % n, slice(n - 10, n)),
            ("bytes=-200000", 206, "bytes 0-99999/%d" % n, slice(0, n)),
            ("bytes=99990-200000", 206, "bytes 99990-99999/%d" % n, slice(99990, n)),
            ("bytes=5-5", 206, "bytes 5-5/%d" % n, slice(5, 6)),
            ("bytes=100000-", 416, "bytes */%d" % n, None),
            ("bytes=-0", 416, "bytes */%d" % n, None),
            ("bytes=5-2", 200, None, slice(0, n)),       # malformed: ignored
            ("items=0-1", 200, None, slice(0, n)),
            (None, 200, None, slice(0, n)),
        ]
        for rng, status, content_range, part in cases:
            with self.subTest(range=rng):
                got, headers, body = self.fetch(**({"Range": rng} if rng else {}))
                self.assertEqual((got, headers["Content-Range"]), (status, content_range))
                if part is not None:
                    self.assertEqual(body, self.data[part])
                self.assertEqual(int(headers["Content-Length"]), len(body))
                self.assertEqual(headers["Accept-Ranges"], "bytes")
                self.assertRegex(headers["ETag"], r'^"[^"]+"$')
                self.assertEqual(email.utils.parsedate_to_datetime(headers["Last-Modified"]).timestamp(),
                                 int(os.stat(os.path.join(self.root, "a.zip")).st_mtime))
        status, headers, _ = self.fetch("/empty", Range="bytes=0-")
        self.assertEqual((status, headers["Content-Range"]), (416, "bytes */0"))
        status, headers, body = self.fetch(method="HEAD", Range="bytes=0-9")  # HEAD ignores Range
        self.assertEqual((status, headers["Content-Length"], body), (200, str(SIZE), b""))
        self.assertEqual({t["connection"] for t in self.server.transfers()}, {self.server.transfers()[0]["connection"]})

    def test_several_ranges_as_nginx_or_as_a_single_range_server_answers(self):
        n = SIZE
        def parts(body, boundary):
            """(Content-Range, bytes) of each part of a multipart body."""
            out = []
            for chunk in body.split(b"\r\n--" + boundary.encode())[1:]:
                if chunk.startswith(b"--"):
                    break
                head, _, data = chunk.partition(b"\r\n\r\n")
                out.append(([l.split(b": ", 1)[1].decode() for l in head.split(b"\r\n")
                             if l.lower().startswith(b"content-range")][0], data))
            return out
        status, headers, body = self.fetch(Range="bytes=0-1, 50-59,99990-")
        self.assertEqual(status, 206)
        boundary = headers["Content-Type"].partition("boundary=")[2]
        self.assertTrue(headers["Content-Type"].startswith("multipart/byteranges; boundary="))
        self.assertEqual(parts(body, boundary), [("bytes 0-1/%d" % n, self.data[0:2]),
                                                 ("bytes 50-59/%d" % n, self.data[50:60]),
                                                 ("bytes 99990-99999/%d" % n, self.data[99990:])])
        self.assertTrue(body.endswith(("\r\n--%s--\r\n" % boundary).encode()))
        self.assertEqual(int(headers["Content-Length"]), len(body))
        self.assertEqual(self.fetch(Range="bytes=0-1,100000-")[0], 206)  # the past-the-end one left out
        self.assertEqual(self.fetch(Range="bytes=100000-,200000-")[0], 416)
        self.assertEqual(self.fetch(If_Range='"another"', Range="bytes=0-1,5-6")[2], self.data)
        cases = [("single200", 200, self.data), ("single400", 400, None), ("single416", 416, None),
                 ("single501", 501, None)]
        for mode, status, whole in cases:
            with self.subTest(mode=mode):
                self.faults({"/a.zip": {"ranges": mode}})
                got, _, body = self.fetch(Range="bytes=0-1,5-6")
                self.assertEqual(got, status)
                if whole is not None:
                    self.assertEqual(body, whole)
                got, headers, body = self.fetch(Range="bytes=5-6")  # one range: as any server
                self.assertEqual((got, headers["Content-Range"], body), (206, "bytes 5-6/%d" % n, self.data[5:7]))
        # multiOnly: the fault's body faults on requests of several ranges only.
        self.faults({"/a.zip": {"ranges": "single200", "dropAfter": 10, "multiOnly": True}})
        self.assertEqual(self.fetch(Range="bytes=5-6")[2], self.data[5:7])
        self.assertEqual(self.fetch(Range="bytes=0-1,5-6")[2], self.data[:10])
        self.assertTrue(self.server.transfers()[-1]["dropped"])

    def test_if_range_gives_the_range_only_while_the_file_is_the_same(self):
        _, headers, _ = self.fetch(method="HEAD")
        etag, modified = headers["ETag"], headers["Last-Modified"]
        earlier = email.utils.formatdate(email.utils.parsedate_to_datetime(modified).timestamp() - 1, usegmt=True)
        cases = [  # If-Range, Range, status
            (etag, "bytes=10-19", 206),
            (modified, "bytes=10-19", 206),
            ('"another"', "bytes=10-19", 200),
            ("W/" + etag, "bytes=10-19", 200),  # weak: never a match
            (earlier, "bytes=10-19", 200),
            ("not a date", "bytes=10-19", 200),
            ('"another"', "bytes=100000-", 200),  # a mismatch comes before the 416
        ]
        for if_range, rng, status in cases:
            with self.subTest(if_range=if_range, range=rng):
                got, _, body = self.fetch(If_Range=if_range, Range=rng)
                self.assertEqual((got, body), (status, self.data[10:20] if status == 206 else self.data))

    def test_range_fault_modes(self):
        n = SIZE
        cases = [  # fault, Range, status, Content-Range, body slice, Accept-Ranges
            ({"ranges": "none"}, "bytes=100-199", 200, None, slice(0, n), None),
            ({"ranges": "whole"}, "bytes=100-199", 200, None, slice(0, n), "bytes"),
            ({"ranges": "shifted"}, "bytes=100-199", 206, "bytes 101-200/%d" % n, slice(101, 201), "bytes"),
            ({"ranges": "shifted", "rangeShift": 7}, "bytes=-10", 206, "bytes 99983-99992/%d" % n,
             slice(n - 17, n - 7), "bytes"),
            ({"ranges": "wrongTotal"}, "bytes=100-199", 206, "bytes 100-199/%d" % (n + 1), slice(100, 200),
             "bytes"),
            ({"ranges": "normal"}, "bytes=100-199", 206, "bytes 100-199/%d" % n, slice(100, 200), "bytes"),
        ]
        for fault, rng, status, content_range, part, accept in cases:
            with self.subTest(fault=fault, range=rng):
                self.faults({"/a.zip": fault})  # switched between requests of one connection
                got, headers, body = self.fetch(Range=rng)
                self.assertEqual((got, headers["Content-Range"], headers["Accept-Ranges"]),
                                 (status, content_range, accept))
                self.assertEqual(body, self.data[part])
                self.assertIsNotNone(headers["ETag"])
        self.faults({"/a.zip": {"headers": {"etag": '"mine"'}}})  # a fault's header replaces the file's
        self.assertEqual(self.fetch(Range="bytes=0-0")[1].get_all("ETag"), ['"mine"'])
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.server.control("faults", {"/a.zip": {"ranges": "sometimes"}})
        self.assertEqual(e.exception.code, 400)

    def test_replace_after_n_requests_changes_bytes_and_validators(self):
        self.faults({"/a.zip": {"replaceAfter": 2}, "/c.zip": {"replaceAfter": 1, "replaceWith": "b.zip"}})
        _, first, _ = self.fetch(Range="bytes=-22")  # say: the directory's tail
        _, second, _ = self.fetch(Range="bytes=0-9")
        self.assertEqual(first["ETag"], second["ETag"])
        status, third, body = self.fetch(If_Range=first["ETag"], Range="bytes=0-9")  # the entry fetch
        self.assertEqual(status, 200)
        self.assertNotEqual(third["ETag"], first["ETag"])
        self.assertNotEqual(third["Last-Modified"], first["Last-Modified"])
        middle = SIZE // 2
        self.assertEqual(len(body), SIZE)
        self.assertEqual((body[:middle], body[middle + 1:]), (self.data[:middle], self.data[middle + 1:]))
        self.assertNotEqual(body[middle], self.data[middle])
        status, _, _ = self.fetch(If_Range=first["Last-Modified"], Range="bytes=0-9")
        self.assertEqual(status, 200)
        self.assertEqual(self.fetch(If_Range=third["ETag"], Range="bytes=0-9")[0], 206)  # replaced once only

        shutil.copyfile(os.path.join(self.root, "a.zip"), os.path.join(self.root, "c.zip"))
        self.fetch("/c.zip", method="HEAD")
        status, headers, body = self.fetch("/c.zip")
        self.assertEqual((status, body), (200, self.other))

        # At run time, on a control call.
        before = self.fetch(method="HEAD")[1]["ETag"]
        new = self.server.replace("/a.zip", "b.zip")
        status, headers, body = self.fetch(If_Range=before, Range="bytes=0-9")
        self.assertEqual((status, body, headers["ETag"], headers["Last-Modified"], new["size"]),
                         (200, self.other, new["etag"], new["lastModified"], len(self.other)))
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.server.replace("/a.zip", "missing.zip")
        self.assertEqual(e.exception.code, 400)

    def test_drop_at_a_chosen_point_then_resume_with_the_bytes_counted(self):
        self.faults({"/a.zip": {"dropAfter": "70%", "times": 1}})
        status, headers, body = self.fetch()
        self.assertEqual((status, len(body)), (200, 70000))
        status, headers, rest = self.fetch(Range="bytes=70000-", If_Range=headers["ETag"])
        self.assertEqual((status, body + rest), (206, self.data))
        self.faults({"/a.zip": {"dropAfter": 500}})  # within a range: of the range's body
        status, _, body = self.fetch(Range="bytes=1000-9999")
        self.assertEqual((status, body), (206, self.data[1000:1500]))
        self.faults({"/a.zip": {"dropAfter": 300, "trickle": [100, 0]}})  # a body fault: sent from memory
        self.fetch()
        got = [(t["n"], t["range"], t["status"], t["bytes"], t["dropped"]) for t in self.server.transfers("/a.zip")]
        self.assertEqual(got[:3], [(1, None, 200, 70000, True), (2, "bytes=70000-", 206, 30000, False),
                                   (3, "bytes=1000-9999", 206, 500, True)])
        self.assertEqual(got[3][3:], (300, True))
        self.assertTrue(all(t["headBytes"] > 100 for t in self.server.transfers("/a.zip")))
        self.assertEqual(self.server.count("/a.zip"), 4)
        # "after": the path's first requests go as they are, the later ones are faulted.
        self.faults({"/a.zip": {"dropAfter": 500, "after": 5}})
        self.assertEqual(len(self.fetch()[2]), len(self.data))  # the fifth
        self.assertEqual(len(self.fetch()[2]), 500)  # the sixth

    def test_server_wide_flags_and_verbose_transfer_lines(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "a.zip"), "wb") as f:
            f.write(self.data)
        with open(os.path.join(root, "b.zip"), "wb") as f:
            f.write(self.data)
        server = DevServer(root, CERTS, args=("--ranges", "none", "--verbose",
                                              "--faults", json.dumps({"/b.zip": {"ranges": "shifted"}})))
        self.addCleanup(server.close)
        for attempt in range(2):  # a reset goes back to the faults of --faults
            conn = http.client.HTTPSConnection("localhost", server.port, context=server.ctx, timeout=30)
            self.addCleanup(conn.close)
            conn.request("GET", "/a.zip", headers={"Range": "bytes=0-9"})
            r = conn.getresponse()
            self.assertEqual((r.status, r.headers["Accept-Ranges"], len(r.read())), (200, None, SIZE))
            conn.request("GET", "/b.zip", headers={"Range": "bytes=0-9"})
            r = conn.getresponse()
            self.assertEqual((r.status, r.headers["Content-Range"], r.read()),
                             (206, "bytes 1-10/%d" % SIZE, self.data[1:11]))
            server.control("reset", {})
        with open(server.log_path) as f:
            log = f.read()
        self.assertIn("GET /b.zip Range: bytes=0-9 -> 206 Content-Range: bytes 1-10/%d, 10 body bytes" % SIZE, log)


if __name__ == "__main__":
    unittest.main()
