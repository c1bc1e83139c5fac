#!/usr/bin/python3
"""The devserver as it is started by hand: what it prints, that it serves the
store over HTTPS with its CA, and that it ends on SIGTERM, on the shutdown
request and after its lifetime."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from devserver_process import DevServer  # noqa: E402

CERTS = sys.argv.pop(1)


class DevServerCli(unittest.TestCase):
    def start(self, *extra, lifetime=600):
        """The server started as by hand (the devserver command), and the
        first four lines it prints."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "version"), "w") as f:
            f.write("1.2.3\n")
        server = DevServer(root, CERTS, args=extra, lifetime=lifetime,
                           program=[os.path.join(HERE, "devserver")], stdout=subprocess.PIPE)
        self.addCleanup(server.close)
        return server, [server.proc.stdout.readline() for _ in range(4)]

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

if __name__ == "__main__":
    unittest.main()
