"""The local setup server as a Python test starts it: the devserver in a
process of its own, waited for until it has written its info file, and
talked to over its HTTPS control paths. Every Python test and tool of the
project starts it through this module (the C++ tests have their own
fixture, tests/support-net/devserver.cpp).

    server = DevServer(root, cert_dir, port=0, args=("--http-port", "0"))
    server.info["port"], server.get("/version"), server.control("faults", {...})
    server.transfers("/a.zip"), server.replace("/a.zip")
    server.close()
"""
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "devserver.py"


def port_taken(port):
    """What holds loopback port `port`, or None when a server can listen on
    it and no other answers there (a client of "localhost" tries ::1 too)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # As the devserver binds: a connection of an earlier test still in
        # TIME_WAIT does not count.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
    except OSError as e:
        return "127.0.0.1:%d cannot be bound (%s)" % (port, e.strerror or e)
    finally:
        s.close()
    try:
        with socket.create_connection(("::1", port), timeout=2):
            return "a server listens on [::1]:%d" % port
    except OSError:
        return None


class DevServer:
    """A running devserver serving `root`. `port` 0 takes a free port; a
    fixed port that is taken fails at once, naming the port. `program`: the
    command that starts the server (default: this Python and devserver.py);
    `stdout`: where its standard output goes (default: nowhere, or a pipe
    with subprocess.PIPE); its standard error goes to `log_path` (default: a
    file beside the info file) and is quoted when it fails to start. The
    server ends by itself once this process is gone (a test run stopped
    midway leaves no server holding its port) or after `lifetime` s."""

    def __init__(self, root, cert_dir, port=0, args=(), info_file=None, log_path=None,
                 lifetime=600, program=None, stdout=subprocess.DEVNULL, start_timeout=120):
        root = Path(root)
        if port and (taken := port_taken(port)):
            raise RuntimeError("port %d, which this server is to listen on, is taken: %s. Another "
                               "program holds it; end it, or build in another tree (each tree "
                               "has a port of its own)" % (port, taken))
        self._dir = None
        if info_file is None:
            self._dir = tempfile.mkdtemp(prefix="quastel-devserver-")
            info_file = Path(self._dir) / "info.json"
        self.info_file = Path(info_file)
        if self.info_file.exists():
            self.info_file.unlink()
        self.log_path = Path(log_path) if log_path else self.info_file.with_name("devserver.log")
        self._log = open(self.log_path, "w")
        cmd = [*(program or [sys.executable, str(SCRIPT)]), "--root", str(root), "--port", str(port),
               "--cert-dir", str(cert_dir), "--info-file", str(self.info_file),
               "--max-lifetime", str(lifetime), "--parent-pid", str(os.getpid()), *args]
        self.proc = subprocess.Popen(cmd, stdout=stdout, stderr=self._log, text=True)
        try:
            self.info = self._wait_for_info(start_timeout)
        except BaseException:
            self.close()
            raise
        self.port = self.info["port"]
        self.ctx = ssl.create_default_context(cafile=self.info["ca"]) if self.info.get("ca") else None

    def _errors(self):
        self._log.flush()
        return self.log_path.read_text(errors="replace").strip() or "none"

    def _wait_for_info(self, timeout):
        # The first start in a certificate folder makes the certificates,
        # which takes a few seconds.
        deadline = time.monotonic() + timeout
        while True:
            try:
                info = json.loads(self.info_file.read_text())
                break
            except (OSError, ValueError):
                pass
            code = self.proc.poll()
            if code is not None:
                raise RuntimeError("the devserver ended (status %d) before it listened; its errors: %s"
                                   % (code, self._errors()))
            if time.monotonic() > deadline:
                raise RuntimeError("the devserver did not listen within %g s; its errors: %s"
                                   % (timeout, self._errors()))
            time.sleep(0.02)
        if "error" in info:
            raise RuntimeError("the devserver failed to start: %s" % info["error"])
        return info

    def url(self, path):
        return "https://localhost:%d%s" % (self.port, path)

    def get(self, path, timeout=10):
        """The body of GET `path`; an error status raises urllib's HTTPError."""
        with urllib.request.urlopen(self.url(path), context=self.ctx, timeout=timeout) as r:
            return r.read()

    def control(self, name, payload=None, method="POST"):
        """The answer of control path `name`: with a JSON payload a POST,
        else a GET."""
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(self.url("/_control/" + name), data=data,
                                     method=method if data else "GET")
        with urllib.request.urlopen(req, context=self.ctx, timeout=10) as r:
            return r.read().decode()

    def count(self, path):
        """Requests for `path` so far."""
        return int(self.control("count?path=" + urllib.parse.quote(path)))

    def transfers(self, path=None):
        """The transfer log (of `path`): one dict per request, oldest first,
        with its range, status and the bytes of its body sent."""
        query = "" if path is None else "?path=" + urllib.parse.quote(path)
        return json.loads(self.control("transfers" + query))

    def replace(self, path, with_name=None):
        """Replaces the store file `path` now (with the store file
        `with_name`, else its own bytes changed); returns its new etag,
        lastModified and size."""
        payload = {"path": path}
        if with_name is not None:
            payload["with"] = with_name
        return json.loads(self.control("replace", payload))

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._log.close()
        if self._dir:
            for p in Path(self._dir).iterdir():
                p.unlink()
            os.rmdir(self._dir)
            self._dir = None

