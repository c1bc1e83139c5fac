#!/usr/bin/python3
"""Local setup server for the Quastel bootstrapper: tests and the demo.

Serves a setup store (the files of --root at their URL paths) over HTTPS on
loopback, with a PlaceLauncher endpoint that answers a scripted sequence of
replies, and fault modes that tests switch on per path. Certificates come
from a test CA that is generated on first use (or given).

Listeners (all on 127.0.0.1):
  main       HTTPS, certificate for localhost / 127.0.0.1 from the test CA
  other-ca   HTTPS, the same names, but from a second, unrelated CA
  wrong-host HTTPS, from the test CA, but for the name wrong-host.invalid
  http       plain HTTP (only with --http-port)

Control endpoints (on every listener; not counted as requests or connections;
a GET with the JSON in ?json=... does what the POST does):
  POST /_control/faults        JSON {"/path": {fault...}, ...}, replaces all faults
  POST /_control/placelauncher JSON [{"status": 200, "json": {...}} | {"body": "text"}
                               | {"bodyLatin1": "text sent as Latin-1"}
                               | {"bodyFile": "a store file's name"}, ...]
  POST /_control/release       lets paused replies go on
  POST /_control/reset         faults back to those of --faults; clears script,
                               counters and the transfer log (replaced files
                               stay replaced)
  GET  /_control/stats         JSON counters (with the transfer log)
  GET  /_control/count?path=P  requests of path P so far (plain number)
  GET  /_control/connections   connections that carried a request (plain number)
  GET  /_control/transfers[?path=P]  JSON array, one object per request (of P),
                               answered once every request so far but a
                               paused one is logged (waiting up to 10 s),
                               oldest first: n (the path's request number),
                               connection (its number), method, path, range
                               and ifRange (the request's, or null), status,
                               contentRange (or null), headBytes, bytes (of
                               the body sent), dropped (the server cut it off)
  POST /_control/replace       JSON {"path": "/P", "with": "NAME"} (or GET
                               ?path=P&with=NAME): replaces the store file P
                               now, see replaceAfter; answers JSON {"etag",
                               "lastModified", "size"} of the new file
  GET|POST /_control/shutdown  ends the server

Fault fields (all optional, combined as given):
  status N         answer N (the body is "status N" unless "body" is given)
  body TEXT        answer this body instead of the file
  times N          apply the fault to the first N requests of the path only
  redirects N      N hops of 302 (path?hop=1 .. ?hop=N) before the real reply
  redirectLoop     302 to itself, forever
  redirectTo URL   302 to that URL (any scheme)
  redirectStatus N status of the redirects (default 302)
  dropAfter N      send the head and N bytes of the body, then drop the connection;
                   "P%" drops after P percent of this reply's body (of the
                   range, for a 206)
  contentLength N  declare N as the length, whatever the body is (then close);
                   "+N" declares N bytes more than the body has
  gzip             gzip the body, chunked, no length
  badGzip          like gzip, but the compressed data is damaged (the header and
                   the trailer stay), so decoding it fails
  chunked          chunked transfer, no length
  trailers [LINE]   chunked, with these lines (fields, or anything) sent as they
                   are after the last chunk, before the blank line that ends them
  trickle [n, ms]  send the body n bytes at a time, ms apart
  pauseAfter N     send N bytes of the body, then wait for /_control/release
  delayMs N        wait before answering
  close            answer with Connection: close
  headers {k: v}   extra reply headers (e.g. Set-Cookie)
  reason TEXT      the reason phrase of the status line (Latin-1, sent as it is)
  ranges MODE      how a store file answers byte ranges (default: --ranges):
                   normal      as described below
                   none        no ranges: Range and If-Range are ignored (200,
                               the whole file) and no Accept-Ranges is sent
                   whole       Accept-Ranges is sent, but a range request gets
                               200 with the whole file
                   shifted     206 for a window rangeShift bytes later than
                               asked (earlier at the file's end), its
                               Content-Range telling the window sent, so it
                               does not match the request
                   wrongTotal  206 with the bytes asked for, but a
                               Content-Range whose total is rangeShift too large
                   single200, single400, single416, single501
                               single ranges as normal; several ranges in one
                               request get 200 with the whole file (as S3 and
                               Azure Blob answer), 400 (Cloud Storage), 416
                               (Varnish) or 501 (GitHub's release assets)
  multiOnly        the fault's other fields (but "ranges") apply only to
                   requests of several ranges
  after N          the fault's other fields (but "ranges") apply only to
                   the path's requests after its first N
  rangeShift N     the offset of shifted and wrongTotal (default 1)
  replaceAfter N   once the path has had N requests (since the start or a
                   reset), the next one finds its store file replaced first:
                   written anew (a new inode, the modification time at least
                   a second later), so its ETag and Last-Modified change. Not
                   limited by "times"
  replaceWith NAME the store file whose bytes replace it (default: the same
                   bytes with the middle one changed: same size, other content)
  (A fault's "headers" replace the file's own ETag, Last-Modified... of the
  same name.)

Store files: every reply for one carries a strong ETag (of inode, size and
modification time), Last-Modified and, unless "ranges" is none, Accept-Ranges:
bytes. A GET with one range (Range: bytes=a-b, bytes=a- or bytes=-n) gets 206
with Content-Range: bytes a-b/total and the range's Content-Length; a range
that starts at or past the end (or bytes=-0, or any range of an empty file)
gets 416 with Content-Range: bytes */total. A list of several ranges gets, as
from nginx, 206 multipart/byteranges with one part per range in the order
asked (those that start past the end left out; none left: 416). Another unit
or a malformed value gets 200 with the whole file. If-Range with an ETag (strong
comparison: a weak one never matches) or an HTTP date (equal to
Last-Modified) that does not match the file makes the reply 200 with the whole
file. HEAD ignores Range. Faults on the path (dropAfter, gzip, trickle...)
apply to the body of the reply, the range's for a 206.

Signatures: a store file's minisign signature is the file P.minisig beside
it; with --signer a request for P.minisig that has no such file is answered
with one that minisign makes on the fly (faults on the .minisig path apply as
on any other).

Stats also count the requests that came with a Cookie header ("cookies").
With --verbose every request logs a line with its range, status and the bytes
of its body sent.
"""

import argparse
import datetime
import email.utils
import fcntl
import gzip
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

CONTROL = "/_control/"
SIGNATURE = ".minisig"  # what minisign -S writes beside a file
# Faults that change the body or how it is sent; without them a store file
# is streamed from disk.
BODY_FAULTS = ("gzip", "badGzip", "chunked", "trailers", "dropAfter", "contentLength", "pauseAfter",
               "trickle")
RANGE_MODES = ("normal", "none", "whole", "shifted", "wrongTotal", "single200", "single400", "single416",
               "single501")
MULTIPART_BOUNDARY = "00000000QUASTELDEV"
UNSATISFIABLE = "unsatisfiable"
STREAM_BLOCK = 256 * 1024


# ---------------------------------------------------------------- store files

def etag_of(st):
    """A strong validator of a file: changes when it is written anew."""
    return '"%x-%x-%x"' % (st.st_ino, st.st_size, st.st_mtime_ns)


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


def one_range(part, size):
    """One range of a Range header's list, as (start, end) with end
    exclusive; UNSATISFIABLE; or None where it is malformed."""
    m = re.fullmatch(r"\s*(\d*)-(\d*)\s*", part)
    if not m or not (m.group(1) or m.group(2)):
        return None
    if not m.group(1):  # bytes=-n: the last n bytes
        n = int(m.group(2))
        return (max(0, size - n), size) if n and size else UNSATISFIABLE
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else None
    if last is not None and last < first:
        return None
    if first >= size:
        return UNSATISFIABLE
    return first, size if last is None else min(last + 1, size)


def byte_ranges(value, size):
    """The ranges of a Range header, a list of (start, end) with end exclusive
    (the unsatisfiable ones of a list left out); UNSATISFIABLE; or None where
    the header is to be ignored (another unit, a malformed value)."""
    unit, _, ranges = value.strip().partition("=")
    if unit.strip().lower() != "bytes":
        return None
    chosen = [one_range(part, size) for part in ranges.split(",")]
    if any(c is None for c in chosen):
        return None
    chosen = [c for c in chosen if c != UNSATISFIABLE]
    return chosen or UNSATISFIABLE


def multipart_parts(ranges, size):
    """The heads of a multipart/byteranges body's parts, and its closing."""
    heads = [("\r\n--%s\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
              % (MULTIPART_BOUNDARY, start, end - 1, size)).encode() for start, end in ranges]
    return heads, ("\r\n--%s--\r\n" % MULTIPART_BOUNDARY).encode()


def wrong_window(mode, start, end, size, shift):
    """What a server that answers ranges wrongly sends for [start, end):
    (first byte sent, end sent, the Content-Range value)."""
    if mode == "wrongTotal":
        return start, end, "bytes %d-%d/%d" % (start, end - 1, size + shift)
    if mode == "shifted":
        if end + shift <= size:
            start, end = start + shift, end + shift
        elif start >= shift:
            start, end = start - shift, end - shift
        else:  # no window of that length fits: only the header is wrong
            return start, end, "bytes %d-%d/%d" % (start + shift, end - 1 + shift, size)
    return start, end, "bytes %d-%d/%d" % (start, end - 1, size)


def merge_headers(headers, extra):
    """The fault's extra headers replace those of the same name (in any case)."""
    for name in extra or {}:
        for k in [k for k in headers if k.lower() == name.lower()]:
            del headers[k]
    headers.update(extra or {})


def drop_point(fault, length):
    """Where dropAfter cuts a body of `length` bytes, or None."""
    v = fault.get("dropAfter")
    if v is None:
        return None
    if isinstance(v, str) and v.endswith("%"):
        return int(length * float(v[:-1]) / 100)
    return int(v)


def ranges_only(fault):
    """The fault as it applies where only its "ranges" mode does."""
    return {k: v for k, v in fault.items() if k == "ranges"}


def declared_length(fault, length):
    """The Content-Length a body of `length` bytes is sent with."""
    v = fault.get("contentLength")
    if v is None:
        return length
    if isinstance(v, str) and v.startswith("+"):
        return length + int(v[1:])
    return int(v)


def check_faults(faults):
    """Refuses fault tables the server would trip over later."""
    if not isinstance(faults, dict):
        raise ValueError("faults must be an object")
    for path, fault in faults.items():
        if fault is None:
            continue
        if not isinstance(fault, dict):
            raise ValueError("the fault of %s must be an object" % path)
        if fault.get("ranges", "normal") not in RANGE_MODES:
            raise ValueError("%s: ranges must be one of %s" % (path, ", ".join(RANGE_MODES)))
        v = fault.get("dropAfter")
        if isinstance(v, str) and not re.fullmatch(r"\d+(\.\d+)?%", v):
            raise ValueError("%s: dropAfter must be a number of bytes or \"P%%\"" % path)
        v = fault.get("contentLength")
        if isinstance(v, str) and not re.fullmatch(r"\+\d+", v):
            raise ValueError("%s: contentLength must be a number of bytes or \"+N\"" % path)
    return {k: v for k, v in faults.items() if v is not None}


def replace_file(full, source=None):
    """Writes the store file `full` anew, with the bytes of `source` or, without
    one, its own bytes with the middle one changed. The new file has a new
    inode and a modification time at least a second later, so both its ETag
    and its Last-Modified differ from the old file's."""
    old = os.stat(full)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(full), prefix=".replacing-")
    os.close(fd)
    try:
        shutil.copyfile(source or full, tmp)
        if source is None and old.st_size:
            with open(tmp, "r+b") as f:
                f.seek(old.st_size // 2)
                b = f.read(1)[0]
                f.seek(old.st_size // 2)
                f.write(bytes([(b + 1) & 0xFF]))
        t = max(time.time(), int(old.st_mtime) + 1)
        os.utime(tmp, (t, t))
        os.chmod(tmp, old.st_mode & 0o7777)
        os.replace(tmp, full)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise
    return os.stat(full)


# ---------------------------------------------------------------- certificates

def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _make_ca(d, name, cn):
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
             "-keyout", os.path.join(d, name + ".key"), "-out", os.path.join(d, name + ".pem"),
             "-days", "3650", "-subj", "/CN=" + cn,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "subjectKeyIdentifier=hash")


def _make_leaf(d, name, ca, san, cn):
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid,issuer\n"
                "subjectAltName=" + san + "\n")
    csr = os.path.join(d, name + ".csr")
    _openssl("req", "-new", "-key", os.path.join(d, "leaf.key"), "-out", csr, "-subj", "/CN=" + cn)
    _openssl("x509", "-req", "-sha256", "-in", csr, "-CA", os.path.join(d, ca + ".pem"),
             "-CAkey", os.path.join(d, ca + ".key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
             "-days", "825", "-extfile", ext, "-out", os.path.join(d, name + ".pem"))
    os.remove(csr)
    os.remove(ext)


LOCAL_SAN = "DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1,IP:::1"


def ensure_certs(d):
    """Makes the CAs and certificates in d once; later starts reuse them."""
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(d, ".ready")):
            return
        _make_ca(d, "ca", "Quastel Test CA")
        _make_ca(d, "other-ca", "Unrelated Test CA")
        _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                 "-out", os.path.join(d, "leaf.key"))
        _make_leaf(d, "server", "ca", LOCAL_SAN, "localhost")
        _make_leaf(d, "other-ca-server", "other-ca", LOCAL_SAN, "localhost")
        _make_leaf(d, "wrong-host-server", "ca", "DNS:wrong-host.invalid", "wrong-host.invalid")
        open(os.path.join(d, ".ready"), "w").close()


# ---------------------------------------------------------------- state

class State:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.lock = threading.Lock()
        # Signalled (under lock) whenever a request's transfer is logged or a
        # reply stops or ends a pause.
        self.settled = threading.Condition(self.lock)
        self.replace_lock = threading.Lock()  # one replacement of a store file at a time
        self.start_faults = {}  # --faults
        self.ranges = "normal"  # --ranges: how store files answer ranges without a fault
        self._clear()
        self.release = threading.Event()
        self.stop = threading.Event()
        self.signer = None  # minisign's secret key file, with --signer

    def _clear(self):
        """Faults, script and counters as a new server has them."""
        self.faults = dict(self.start_faults)
        self.script = []
        self.script_pos = 0
        self.connections = 0
        self.requests = {}
        self.recorded = {}  # by path: the requests whose transfer is logged
        self.pausing = {}   # by path: the replies paused now
        self.paused = {}
        self.cookies = 0
        self.log = []
        self.transfers = []

    def reset(self):
        with self.lock:
            self._clear()
            self.release.set()
            self.release = threading.Event()

    def count(self, path, target):
        """Counts a request; returns its number for the path, the fault that
        applies to it and whether its store file is to be replaced first."""
        with self.lock:
            n = self.requests.get(path, 0) + 1
            self.requests[path] = n
            self.log.append(target)
            del self.log[:-200]
            fault = self.faults.get(path)
            replace = fault is not None and "replaceAfter" in fault and n == int(fault["replaceAfter"]) + 1
            if replace:
                replace = (fault.get("replaceWith") or None,)
            if fault is not None and "times" in fault and n > int(fault["times"]):
                fault = None
            if fault is not None and n <= int(fault.get("after", 0)):
                fault = ranges_only(fault)
            return n, dict(fault or {}), replace

    def record(self, transfer):
        with self.lock:
            self.transfers.append(transfer)
            del self.transfers[:-10000]
            path = transfer["path"]
            self.recorded[path] = self.recorded.get(path, 0) + 1
            self.settled.notify_all()

    def logged_transfers(self, path, wait=10.0):
        """The transfer log (of `path`, or all), once every request counted so
        far has been logged but for paused replies: a reply's last byte
        reaches the client before its handler logs it, and a client that
        asks at once must not find it missing. Waits up to `wait` seconds,
        then answers what is logged."""
        def unsettled():
            paths = [path] if path is not None else list(self.requests)
            return any(self.requests.get(p, 0) > self.recorded.get(p, 0) + self.pausing.get(p, 0) for p in paths)
        deadline = time.monotonic() + wait
        with self.lock:
            while unsettled() and (left := deadline - time.monotonic()) > 0:
                self.settled.wait(left)
            return [dict(t) for t in self.transfers if path is None or t["path"] == path]

    def next_script_reply(self):
        with self.lock:
            if not self.script:
                return {"status": 404, "body": "no PlaceLauncher script"}
            reply = self.script[min(self.script_pos, len(self.script) - 1)]
            self.script_pos += 1
            return reply

    def stats(self):
        with self.lock:
            return {"connections": self.connections, "requests": dict(self.requests),
                    "paused": dict(self.paused), "placeLauncherReplies": self.script_pos,
                    "cookies": self.cookies,
                    "log": list(self.log), "transfers": [dict(t) for t in self.transfers]}


# ---------------------------------------------------------------- handler

class CountingWriter:
    """The handler's output, counting the bytes written to the connection."""

    def __init__(self, raw):
        self.raw = raw
        self.written = 0

    def write(self, data):
        n = self.raw.write(data)
        self.written += len(data)
        return n

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuastelDevServer/1"
    sys_version = ""
    # Replies go out as they are written: without it a reply's last segment
    # waits for the client's delayed acknowledgement (about 40 ms a request
    # on a kept-alive connection), as no real server makes it wait.
    disable_nagle_algorithm = True

    def setup(self):
        self.counted = False
        ctx = getattr(self.server, "tls", None)
        if ctx is not None:
            self.request.settimeout(30)  # a handshake that never comes ends
            self.request = ctx.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        super().setup()
        self.wfile = CountingWriter(self.wfile)
        self.transfer = None

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("devserver: %s %s\n" % (self.server.label, fmt % args))

    @property
    def state(self):
        return self.server.state

    # -- plumbing

    reason = None  # a fault's reason phrase for this request's status line

    def send_response(self, code, message=None):
        if self.transfer is not None:
            self.transfer["status"] = code
        super().send_response(code, self.reason if self.reason is not None else message)

    def send_header(self, keyword, value):
        if self.transfer is not None and keyword.lower() == "content-range":
            self.transfer["contentRange"] = value
        super().send_header(keyword, value)

    def flush_headers(self):
        super().flush_headers()
        self.head_end = self.wfile.written

    def _send(self, status, body=b"", headers=None, length=True, close=False):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _drop(self):
        if self.transfer is not None:
            self.transfer["dropped"] = True
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    # -- dispatch

    def do_GET(self):
        self._handle()

    def do_HEAD(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def _handle(self):
        self.reason = None
        self.transfer = None
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path.startswith(CONTROL):
            return self._control(path[len(CONTROL):], urllib.parse.parse_qs(url.query))
        if self.command == "POST":
            self._read_body()
        if not self.counted:
            with self.state.lock:
                self.state.connections += 1
                self.counted = self.state.connections  # this connection's number
        n, fault, replace = self.state.count(path, self.path)
        if fault.get("multiOnly") and "," not in (self.headers.get("Range") or ""):
            fault = ranges_only(fault)
        self.transfer = {"n": n, "connection": self.counted, "method": self.command, "path": path,
                         "range": self.headers.get("Range"), "ifRange": self.headers.get("If-Range"),
                         "status": None, "contentRange": None, "headBytes": 0, "bytes": 0,
                         "dropped": False}
        start = self.head_end = self.wfile.written
        try:
            self._answer(url, path, fault, replace)
        finally:
            t, end = self.transfer, self.wfile.written
            head_end = max(start, min(self.head_end, end))
            t["headBytes"], t["bytes"] = head_end - start, end - head_end
            self.state.record(t)
            self.transfer = None
            if self.server.verbose:
                sys.stderr.write("devserver: %s %s %s%s -> %s%s, %d body bytes%s\n" % (
                    self.server.label, t["method"], t["path"],
                    " Range: %s" % t["range"] if t["range"] is not None else "",
                    t["status"], " Content-Range: %s" % t["contentRange"] if t["contentRange"] else "",
                    t["bytes"], ", dropped" if t["dropped"] else ""))

    def _answer(self, url, path, fault, replace):
        self.reason = fault.get("reason")
        if replace and (full := self._file(path)) is not None:
            try:
                self._replace(full, replace[0])
            except (OSError, ValueError) as e:
                return self._send(500, ("devserver: cannot replace %s: %s\n" % (path, e)).encode(),
                                  {"Content-Type": "text/plain"})
        if self.headers.get("Cookie") is not None:
            with self.state.lock:
                self.state.cookies += 1
        if "delayMs" in fault:
            time.sleep(int(fault["delayMs"]) / 1000.0)

        rstatus = int(fault.get("redirectStatus", 302))
        if fault.get("redirectLoop"):
            return self._send(rstatus, headers={"Location": url.path})
        if "redirectTo" in fault:
            return self._send(rstatus, headers={"Location": fault["redirectTo"]})
        if "redirects" in fault:
            hop = int(urllib.parse.parse_qs(url.query).get("hop", ["0"])[0])
            if hop < int(fault["redirects"]):
                return self._send(rstatus, headers={"Location": "%s?hop=%d" % (url.path, hop + 1)})

        if "placelauncher" in path.lower():
            return self._placelauncher(fault)

        headers = {}
        if "status" in fault:
            status = int(fault["status"])
            body = fault["body"].encode() if "body" in fault else ("status %d" % status).encode()
            headers["Content-Type"] = "text/plain"
        elif "body" in fault:
            status, body = 200, fault["body"].encode()
        elif path.endswith(SIGNATURE) and (signature := self._signature(path)) is not None:
            status, body = 200, signature
            headers["Content-Type"] = "application/octet-stream"
        else:
            full = self._file(path)
            if full is None:
                status, body = 404, b"404 page not found\n"
            else:
                return self._store_file(full, headers, fault)
        self._reply(status, body, headers, fault)

    def _file(self, path):
        rel = os.path.normpath(path.lstrip("/"))
        full = os.path.join(self.state.root, rel)
        if rel.startswith("..") or os.path.isabs(rel) or not os.path.isfile(full):
            return None
        return full

    def _signature(self, path):
        """With --signer: minisign's signature of a store file, for P.minisig
        when the store has P but no P.minisig."""
        if not self.state.signer or self._file(path):
            return None
        signed = self._file(path[:-len(SIGNATURE)])
        if signed is None:
            return None
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "signature")
            subprocess.run(["minisign", "-S", "-s", self.state.signer, "-m", signed, "-x", out],
                           check=True, stdin=subprocess.DEVNULL, capture_output=True)
            with open(out, "rb") as f:
                return f.read()

    def _replace(self, full, name):
        """Replaces a store file (replaceAfter, /_control/replace) with the
        store file `name`, or with its own bytes changed."""
        source = None
        if name is not None:
            source = self._file("/" + name)
            if source is None:
                raise ValueError("the store has no file %s" % name)
        with self.state.replace_lock:
            return replace_file(full, source)

    def _if_range_holds(self, etag, mtime):
        """Whether a Range goes on: no If-Range, or one that matches the file."""
        value = self.headers.get("If-Range")
        if value is None:
            return True
        value = value.strip()
        if value.startswith('"') or value.startswith("W/"):
            return value == etag  # strong comparison: a weak tag never matches
        try:
            date = email.utils.parsedate_to_datetime(value)
        except (TypeError, ValueError, IndexError):
            return False
        if date is None:
            return False
        if date.tzinfo is None:
            date = date.replace(tzinfo=datetime.timezone.utc)
        return int(date.timestamp()) == int(mtime)

    def _store_file(self, full, headers, fault):
        """A store file, whole or the one range asked for, with its validators."""
        mode = fault.get("ranges", self.state.ranges)
        with open(full, "rb") as f:
            st = os.fstat(f.fileno())
            size = st.st_size
            headers["ETag"] = etag_of(st)
            headers["Last-Modified"] = http_date(st.st_mtime)
            if mode != "none":
                headers["Accept-Ranges"] = "bytes"
            status, start, end = 200, 0, size
            asked = self.headers.get("Range") if self.command == "GET" and mode not in ("none", "whole") else None
            if asked is not None and self._if_range_holds(headers["ETag"], st.st_mtime):
                chosen = byte_ranges(asked, size)
                if chosen == UNSATISFIABLE:
                    headers["Content-Range"] = "bytes */%d" % size
                    headers["Content-Type"] = "text/plain"
                    return self._reply(416, b"range not satisfiable\n", headers, fault)
                if chosen is not None and len(chosen) > 1:
                    if mode.startswith("single") and mode != "single200":
                        headers["Content-Type"] = "text/plain"
                        code = int(mode[len("single"):])
                        return self._reply(code, b"several ranges are not served\n", headers, fault)
                    if mode != "single200":
                        return self._multipart(f, chosen, size, headers, fault)
                elif chosen is not None:
                    start, end, headers["Content-Range"] = wrong_window(
                        mode, chosen[0][0], chosen[0][1], size, int(fault.get("rangeShift", 1)))
                    status = 206
            if self.command != "HEAD" and any(k in fault for k in BODY_FAULTS if k != "dropAfter"):
                f.seek(start)
                return self._reply(status, f.read(end - start), headers, fault)
            self._stream(f, status, start, end, headers, fault)

    def _multipart(self, f, ranges, size, headers, fault):
        """206 multipart/byteranges of the ranges of an open store file."""
        heads, closing = multipart_parts(ranges, size)
        headers["Content-Type"] = "multipart/byteranges; boundary=%s" % MULTIPART_BOUNDARY
        if any(k in fault for k in BODY_FAULTS):
            body = b""
            for head, (start, end) in zip(heads, ranges):
                f.seek(start)
                body += head + f.read(end - start)
            return self._reply(206, body + closing, headers, fault)
        merge_headers(headers, fault.get("headers"))
        self.send_response(206)
        for k, v in headers.items():
            self.send_header(k, v)
        length = sum(len(h) for h in heads) + sum(end - start for start, end in ranges) + len(closing)
        self.send_header("Content-Length", str(length))
        if fault.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        for head, (start, end) in zip(heads, ranges):
            self.wfile.write(head)
            self._copy(f, start, end - start)
        self.wfile.write(closing)
        self.wfile.flush()

    def _copy(self, f, start, n):
        """Sends n bytes of an open store file from start on, in blocks:
        archives can be large."""
        f.seek(start)
        while n > 0:
            block = f.read(min(STREAM_BLOCK, n))
            if not block:
                break
            self.wfile.write(block)
            n -= len(block)

    def _stream(self, f, status, start, end, headers, fault):
        """Bytes [start, end) of an open store file, read in blocks: archives
        can be large. dropAfter cuts it off."""
        merge_headers(headers, fault.get("headers"))
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(end - start))
        if fault.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return self.wfile.flush()
        cut = drop_point(fault, end - start)
        self._copy(f, start, end - start if cut is None else min(cut, end - start))
        self.wfile.flush()
        if cut is not None:
            self._drop()

    def _placelauncher(self, fault):
        if "status" in fault:  # a fault's status stands in for the script's reply
            status = int(fault["status"])
            body = fault["body"].encode() if "body" in fault else ("status %d" % status).encode()
            return self._reply(status, body, {"Content-Type": "text/plain"}, fault)
        reply = self.state.next_script_reply()
        if reply.get("delayMs"):
            time.sleep(int(reply["delayMs"]) / 1000.0)
        if reply.get("drop"):
            return self._drop()
        if "json" in reply:
            body = json.dumps(reply["json"]).encode()
        elif "bodyLatin1" in reply:  # bytes that are not UTF-8
            body = reply["bodyLatin1"].encode("latin-1")
        elif "bodyFile" in reply:  # a large body: a file of the store
            full = self._file("/" + reply["bodyFile"])
            with open(full, "rb") as f:
                body = f.read()
        else:
            body = str(reply.get("body", "")).encode()
        merged = dict(fault)
        merged.update({k: v for k, v in reply.items()
                       if k not in ("status", "json", "body", "bodyLatin1", "bodyFile")})
        self._reply(int(reply.get("status", 200)), body,
                    {"Content-Type": "application/json; charset=utf-8"}, merged)

    def _reply(self, status, body, headers, fault):
        merge_headers(headers, fault.get("headers"))
        close = bool(fault.get("close"))
        if self.command == "HEAD":
            return self._send(status, body, headers, close=close)
        if fault.get("gzip") or fault.get("badGzip"):
            body = gzip.compress(body)
            if fault.get("badGzip"):
                body = body[:10] + bytes(b ^ 0x55 for b in body[10:-8]) + body[-8:]
            headers["Content-Encoding"] = "gzip"
            return self._chunked(status, body, headers, close, fault.get("trailers"))
        if fault.get("chunked") or "trailers" in fault:
            return self._chunked(status, body, headers, close, fault.get("trailers"))
        declared = declared_length(fault, len(body))
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(declared))
        wrong = declared != len(body)
        if close or wrong:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if "dropAfter" in fault:
            self.wfile.write(body[:drop_point(fault, len(body))])
            return self._drop()
        if "pauseAfter" in fault:
            n = int(fault["pauseAfter"])
            self.wfile.write(body[:n])
            self.wfile.flush()
            path = urllib.parse.urlsplit(self.path).path
            with self.state.lock:
                self.state.paused[path] = self.state.paused.get(path, 0) + 1
                self.state.pausing[path] = self.state.pausing.get(path, 0) + 1
                self.state.settled.notify_all()
                release = self.state.release
            released = False
            try:
                while not release.wait(0.2):
                    if self.state.stop.is_set():
                        return self._drop()
                released = True
            finally:
                # The release took it off the paused count itself, so a
                # transfer log asked for right after the release waits for
                # this reply to be logged.
                if not released:
                    with self.state.lock:  # (a reset meanwhile has cleared the count)
                        self.state.pausing[path] = max(0, self.state.pausing.get(path, 0) - 1)
                        self.state.settled.notify_all()
            body = body[n:]
        self._write_body(body, fault)
        if wrong:
            self._drop()

    def _write_body(self, body, fault):
        trickle = fault.get("trickle")
        if trickle:
            step, ms = int(trickle[0]), int(trickle[1])
            for i in range(0, len(body), max(step, 1)):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(ms / 1000.0)
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def _chunked(self, status, body, headers, close, trailers=None):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        step = 4096
        for i in range(0, len(body), step):
            part = body[i:i + step]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
        # The last chunk, the trailer fields, then the blank line that ends them.
        self.wfile.write(b"0\r\n")
        for line in trailers or []:
            self.wfile.write(("%s\r\n" % line).encode("latin-1"))
        self.wfile.write(b"\r\n")
        self.wfile.flush()

    # -- control

    def _control(self, what, query):
        st = self.state
        # Plain GETs with ?json=... work too, for clients that only GET.
        data = self._read_body() if self.command == "POST" else query.get("json", [""])[0].encode()
        try:
            if what == "faults":
                faults = check_faults(json.loads(data or b"{}"))
                with st.lock:
                    st.faults = faults
                return self._send(200, b"ok\n")
            if what == "replace":
                args = json.loads(data) if data else {k: v[0] for k, v in query.items()}
                if not isinstance(args, dict):
                    raise ValueError("replace takes an object")
                full = self._file(str(args.get("path", "")))
                if full is None:
                    return self._send(404, b"no such store file\n")
                try:
                    new = self._replace(full, args.get("with"))
                except OSError as e:
                    return self._send(500, ("cannot replace: %s\n" % e).encode())
                return self._send(200, json.dumps({"etag": etag_of(new), "lastModified": http_date(new.st_mtime),
                                                   "size": new.st_size}).encode(),
                                  {"Content-Type": "application/json"})
            if what == "transfers":
                got = st.logged_transfers(query.get("path", [None])[0])
                return self._send(200, json.dumps(got).encode(), {"Content-Type": "application/json"})
            if what == "placelauncher":
                script = json.loads(data or b"[]")
                if not isinstance(script, list):
                    raise ValueError("script must be an array")
                with st.lock:
                    st.script = script
                    st.script_pos = 0
                return self._send(200, b"ok\n")
            if what == "release":
                with st.lock:
                    st.pausing.clear()  # each released reply is logged when it ends
                    st.release.set()
                    st.release = threading.Event()
                return self._send(200, b"ok\n")
            if what == "reset":
                st.reset()
                return self._send(200, b"ok\n")
            if what == "stats":
                return self._send(200, json.dumps(st.stats()).encode(),
                                  {"Content-Type": "application/json"})
            if what == "count":
                path = query.get("path", [""])[0]
                with st.lock:
                    n = st.requests.get(path, 0)
                return self._send(200, b"%d" % n)
            if what == "paused":
                path = query.get("path", [""])[0]
                with st.lock:
                    n = st.paused.get(path, 0)
                return self._send(200, b"%d" % n)
            if what == "connections":
                with st.lock:
                    n = st.connections
                return self._send(200, b"%d" % n)
            if what == "shutdown":
                self._send(200, b"bye\n", close=True)
                st.stop.set()
                return None
        except (ValueError, TypeError) as e:
            return self._send(400, ("bad control request: %s\n" % e).encode())
        return self._send(404, b"unknown control request\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, port, state, label, tls=None, verbose=False):
        self.state = state
        self.label = label
        self.tls = tls
        self.verbose = verbose
        super().__init__(("127.0.0.1", port), Handler)

    def handle_error(self, request, client_address):
        # Refused handshakes and clients that hang up are part of the tests.
        if self.verbose:
            super().handle_error(request, client_address)


def tls_context(cert_dir, name, cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_alpn_protocols(["http/1.1"])
    ctx.load_cert_chain(cert or os.path.join(cert_dir, name + ".pem"),
                        key or os.path.join(cert_dir, "leaf.key"))
    return ctx


def write_info(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description="Local HTTPS setup server for the Quastel bootstrapper.",
                                epilog=__doc__.split("\n", 2)[2],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", default=".", help="folder served as the setup store")
    p.add_argument("--port", type=int, default=0, help="HTTPS port (0: a free one)")
    p.add_argument("--http-port", type=int, default=None,
                   help="also serve plain HTTP on this port (0: a free one)")
    p.add_argument("--cert-dir", default=None,
                   help="where the test CAs and certificates are made or found "
                        "(default: devserver-certs in the temporary folder)")
    p.add_argument("--cert", help="server certificate (PEM) to use instead of the generated one")
    p.add_argument("--key", help="its private key (PEM)")
    p.add_argument("--ca", help="CA file to report with --cert")
    p.add_argument("--info-file", help="write ports and CA paths as JSON here once listening")
    p.add_argument("--placelauncher-script", help="JSON file with the initial PlaceLauncher script")
    p.add_argument("--max-lifetime", type=float, default=900,
                   help="seconds after which the server ends by itself (0: never)")
    p.add_argument("--parent-pid", type=int, default=0,
                   help="end when this process is gone")
    p.add_argument("--signer", metavar="SECRET_KEY",
                   help="answer P.minisig for a store file P that has no .minisig file with "
                        "the signature minisign makes with SECRET_KEY (a key without a password: "
                        "minisign -G -W)")
    p.add_argument("--ranges", choices=RANGE_MODES, default="normal",
                   help="how store files answer byte ranges where no fault says otherwise: normal; "
                        "none (no ranges, no Accept-Ranges); whole (a 200 with the whole file to a "
                        "range request); shifted (206 for a window 1 byte off the one asked for); "
                        "wrongTotal (206 whose Content-Range has a total 1 too large)")
    p.add_argument("--faults", metavar="JSON",
                   help="faults from the start, as POST /_control/faults takes them: the JSON text "
                        "or a file holding it; a reset returns to them")
    p.add_argument("--verbose", action="store_true",
                   help="log every request to stderr (with its range, status and body bytes sent)")
    p.add_argument("--log-file", help="write standard output and error here (they are not "
                                      "kept open on the starter's own)")
    a = p.parse_args()
    if a.log_file:
        fd = os.open(a.log_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.close(fd)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
    try:
        serve(a)
    except Exception as e:  # a starter that cannot see our output reads it here
        if a.info_file:
            write_info(a.info_file, {"error": "%s: %s" % (type(e).__name__, e)})
        raise


def serve(a):

    cert_dir = os.path.abspath(a.cert_dir or os.path.join(tempfile.gettempdir(), "quastel-devserver-certs"))
    ensure_certs(cert_dir)
    state = State(a.root)
    state.ranges = a.ranges
    if a.faults:
        text = a.faults
        if not text.lstrip().startswith("{"):
            with open(text) as f:
                text = f.read()
        state.start_faults = check_faults(json.loads(text))
        state.faults = dict(state.start_faults)
    if a.signer:
        if not shutil.which("minisign"):
            raise RuntimeError("--signer signs with minisign, which is not installed")
        state.signer = os.path.abspath(a.signer)
    if a.placelauncher_script:
        with open(a.placelauncher_script) as f:
            state.script = json.load(f)

    main_tls = tls_context(cert_dir, "server", a.cert, a.key)
    servers = {
        "port": Server(a.port, state, "https", main_tls, a.verbose),
        "otherCaPort": Server(0, state, "other-ca", tls_context(cert_dir, "other-ca-server"), a.verbose),
        "wrongHostPort": Server(0, state, "wrong-host", tls_context(cert_dir, "wrong-host-server"), a.verbose),
    }
    if a.http_port is not None:
        servers["httpPort"] = Server(a.http_port, state, "http", None, a.verbose)
    for s in servers.values():
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    ca = os.path.abspath(a.ca) if a.ca else (os.path.join(cert_dir, "ca.pem") if not a.cert else "")
    info = {k: s.server_address[1] for k, s in servers.items()}
    info.update({"ca": ca, "otherCa": os.path.join(cert_dir, "other-ca.pem"),
                 "root": state.root, "pid": os.getpid()})
    # The PEM texts too, for programs that cannot open the paths (under Wine).
    for key in ("ca", "otherCa"):
        if info[key]:
            with open(info[key]) as f:
                info[key + "Pem"] = f.read()
    if a.info_file:
        write_info(a.info_file, info)
    port = info["port"]
    print("devserver: serving %s" % state.root)
    print("devserver: https://localhost:%d/ (also https://127.0.0.1:%d/)" % (port, port))
    if "httpPort" in info:
        print("devserver: http://localhost:%d/" % info["httpPort"])
    print("devserver: CA file %s" % (ca or "(none given)"))
    print("devserver: other-CA port %d, wrong-host port %d" % (info["otherCaPort"], info["wrongHostPort"]))
    sys.stdout.flush()

    signal.signal(signal.SIGTERM, lambda *_: state.stop.set())
    signal.signal(signal.SIGINT, lambda *_: state.stop.set())
    deadline = time.monotonic() + a.max_lifetime if a.max_lifetime > 0 else None
    while not state.stop.wait(0.5):
        if deadline and time.monotonic() > deadline:
            print("devserver: lifetime over", file=sys.stderr)
            break
        if a.parent_pid:
            try:
                os.kill(a.parent_pid, 0)
            except ProcessLookupError:
                break
    state.stop.set()
    for s in servers.values():
        s.shutdown()
        s.server_close()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
