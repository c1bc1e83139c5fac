#!/usr/bin/env python3
"""Download-and-install benchmark: what a user waits for.

Serves a ~300 MB client archive of ~3,000 files (made once by make_archive.py
into a cache folder) over HTTPS on loopback from Debian's nginx, and measures
on the same archive, one after another in each round:

  curl+unzip       curl to a file, then unzip (the reference: ratio 1.00)
  curl|bsdtar      curl streamed into bsdtar -xf - (extraction while it arrives)
  program          the whole program as the end-to-end tests run it: the
                   e2e build under Xvfb with an empty profile, from its start
                   until the client folder Versions/<v>/Client2016 exists
                   (the folder appears by one rename when it is complete)
  core path        the installation path alone (checkAndInstallClient in
                   quastel_install_bench: version query, download, extraction)
  curl (alone)     the download by itself
  update           version A (this archive) installed by the program, then
                   the server names version B (make_update.py: 5 % of the
                   files changed, one added, one removed); timed from the
                   program's start until B's client folder exists, with the
                   bytes nginx sent for the archive requests (its access log)
  full update      the same, B served where nginx answers no ranges
                   (max_ranges 0): the whole archive again, as before deltas
  resume           a fresh install killed (SIGKILL) once the partial
                   download holds 70 % of the archive, then the next start,
                   timed until the client folder exists, with what it fetched

Two server rows: "loopback" (nginx as fast as it goes) and "limited" (nginx
limit_rate, 60 MB/s per connection unless --rate says otherwise, like a real
line). --cpus runs the user's side (the program, the peers, Xvfb) on those
CPUs (taskset), e.g. --cpus 0,1 for the 2-core rows, and the server on one
of the machine's other CPUs, as a user's setup server is another machine's
(--server-cpus same: on those CPUs too, where the server's encryption and
pacing compete with the program for the user's 2 cores); without --cpus
everything runs on all CPUs of this process.

It prints per row the median and best wall time, the ratio of the median to
curl+unzip's (loopback) or to the download alone's (limited), and the peak
resident memory (the process tree's for the peers; the program's own).
The program's idle resident memory (a run that finds the client up to date,
at rest) is printed beside its peak during the install.

Before each timed run the file systems are synced, so that none writes back
what an earlier run (or the set-up's copies of the archives) left behind.

The installed tree of the update and resume peers is checked once a row
against the archive (names, sizes, CRC-32, modes). At the end the targets
are printed beside the figures.

  bench/install/run.sh [--runs 3] [--cpus 0,1] [--rows loopback,limited]
                       [--peers "update,full update,resume"] [--skip "curl|bsdtar"]
  run.py --build build/linux-release [...]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
VERSION = "bench-1"
ARCHIVE = "%s-2016Client-Windows.zip" % VERSION
EXE = "QuastelPlayerWin.exe"


def bootstrapper_version():
    # The program updates itself unless the server names its own version.
    for line in open(os.path.join(ROOT, "src", "core", "constants.h")):
        if "bootstrapperVersion =" in line:
            return line.split('"')[1]
    sys.exit("bench: no bootstrapperVersion in src/core/constants.h")


def timed(cmd, env=None, shell=False):
    """Runs cmd; returns (seconds, peak RSS KiB of the tree, stdout)."""
    os.sync()  # nothing an earlier run left is written back during this one
    start = time.perf_counter()
    p = subprocess.Popen(cmd, shell=shell, executable="/bin/bash" if shell else None,
                         stdout=subprocess.PIPE, env=env)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("bench: %s failed (%d)" % (cmd if shell else " ".join(cmd), code))
    return seconds, usage.ru_maxrss, out.decode(errors="replace")


def count_files(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


def vm_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Nginx:
    """Debian's nginx in the foreground, one process, serving `root` over
    HTTPS on 127.0.0.1:port with the e2e build's certificate."""

    def __init__(self, work, root, port, cert, key, rate, no_ranges=(), cpus=None, single_ranges=()):
        self.dir = os.path.join(work, "nginx-%d" % port)
        self.log = os.path.join(self.dir, "access.log")
        os.makedirs(self.dir, exist_ok=True)
        conf = os.path.join(self.dir, "nginx.conf")
        temp = "".join("%s_temp_path %s/%s;\n" % (t, self.dir, t)
                       for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write("""daemon off;
master_process off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 64; }
http {
  log_format bench '$request_uri $status $bytes_sent "$http_range"';
  access_log %(dir)s/access.log bench;
  %(temp)s
  sendfile on;
  types { application/zip zip; }
  default_type text/plain;
  server {
    listen 127.0.0.1:%(port)d ssl;
    server_name localhost;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    root %(root)s;
    location / { %(limit)s }
%(full)s  }
}
""" % dict(dir=self.dir, temp=temp, port=port, cert=cert, key=key, root=root,
           limit=("limit_rate %s;" % rate) if rate else "",
           full="".join("    location = /%s { max_ranges %d; %s }\n" % (
               name, n, ("limit_rate %s;" % rate) if rate else "")
               for names, n in ((no_ranges, 0), (single_ranges, 1)) for name in names)))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            sys.exit("bench: nginx is missing (scripts/setup.sh installs nginx-light)")
        # A server left on the port (a stray nginx of an interrupted run)
        # would answer for ours and be measured instead.
        sys.path.insert(0, os.path.join(ROOT, "tools", "devserver"))
        from devserver_process import port_taken
        if taken := port_taken(port):
            sys.exit("bench: port %d is taken (%s): end what holds it" % (port, taken))
        pin = ["taskset", "-c", cpus] if cpus else []
        self.proc = subprocess.Popen(pin + [nginx, "-p", self.dir, "-c", conf, "-e", self.dir + "/error.log"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit("bench: nginx did not start: %s" % open(self.dir + "/error.log").read())
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--cacert", cert.replace("server.pem", "ca.pem"),
                                "https://localhost:%d/version" % port], capture_output=True)
            if r.returncode == 0 and self.proc.poll() is None:
                return
            time.sleep(0.05)
        sys.exit("bench: nginx does not answer")

    def mark(self):
        """Where the access log ends now: requests_since() reads after it."""
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def requests_since(self, mark):
        """The archive requests logged after `mark`: [(uri, status, bytes
        sent, Range)], bytes sent being the reply's headers and body as
        nginx handed them to TLS."""
        time.sleep(0.2)  # a request nginx saw break off is logged when it notices
        with open(self.log, "rb") as f:
            f.seek(mark)
            lines = f.read().decode(errors="replace").splitlines()
        out = []
        for line in lines:
            uri, status, sent, rng = line.split(" ", 3)
            if uri.endswith(".zip"):
                out.append((uri, int(status), int(sent), rng.strip('"')))
        return out

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Display:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def app_dir(work):
    return os.path.join(work, "profile", "config", "Quastel")


def partial_size(work, version, tmp=True):
    """The size of the archive a running download has written so far: the
    largest file directly in the app directory, its Downloads folder, its
    version store, the version's folder or the temporary folder (where the
    program keeps its partial download), 0 if there is none."""
    app = app_dir(work)
    best = 0
    folders = [app, os.path.join(app, "Downloads"), os.path.join(app, "Versions"),
               os.path.join(app, "Versions", version)]
    for folder in folders + ([os.path.join(work, "tmp")] if tmp else []):
        try:
            with os.scandir(folder) as it:
                for e in it:
                    # Not the program's own copies, its lock, logs, version file or manifest.
                    if e.is_file(follow_symlinks=False) and e.name != "version.txt" and \
                            not e.name.endswith((".exe", ".lock", ".log", ".manifest")):
                        best = max(best, e.stat().st_size)
        except OSError:
            pass
    return best


def run_program(exe, work, display, wait_for_install=True, fresh=None, version=VERSION, kill_at=None):
    """The e2e build in install mode with an empty profile (fresh) or the one
    left by the previous call. wait_for_install: until the version's client
    folder exists; else until the program is ready (a run that finds the
    client up to date). kill_at: SIGKILL once the partial download holds
    that many bytes. Returns (seconds to the complete client folder or to
    the kill, peak RSS KiB, RSS KiB at rest afterwards, or at a kill the
    partial download's size)."""
    profile = os.path.join(work, "profile")
    if fresh is None:
        fresh = wait_for_install
    if fresh:
        shutil.rmtree(profile, ignore_errors=True)
        os.makedirs(os.path.join(profile, "home"))
    env = dict(os.environ, DISPLAY=display.name, HOME=os.path.join(profile, "home"),
               XDG_CONFIG_HOME=os.path.join(profile, "config"), XDG_DATA_HOME=os.path.join(profile, "data"),
               TMPDIR=os.path.join(work, "tmp"))
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(k, None)
    client = os.path.join(app_dir(work), "Versions", version, "Client2016")
    trace = os.path.join(os.path.dirname(exe), "ui-trace.log")
    if os.path.exists(trace):
        os.remove(trace)
    os.sync()  # nothing an earlier run left is written back during this one
    start = time.perf_counter()
    proc = subprocess.Popen([exe], env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    try:
        deadline = start + 600
        while True:
            if kill_at is not None:
                if partial_size(work, version) >= kill_at:
                    proc.send_signal(signal.SIGKILL)
                    seconds = time.perf_counter() - start
                    proc.wait()
                    return seconds, peak, partial_size(work, version)
            elif wait_for_install and os.path.isdir(client):
                break
            if not wait_for_install and os.path.exists(trace) and "Quastel is ready!" in open(trace).read():
                break
            if proc.poll() is not None:
                sys.exit("bench: the program ended early (%d)" % proc.returncode)
            if time.perf_counter() > deadline:
                sys.exit("bench: the program did not finish")
            peak = max(peak, vm_kib(proc.pid, "VmHWM"))
            time.sleep(0.002)
        seconds = time.perf_counter() - start
        if wait_for_install:
            # Let it finish its run (registration, ready state) and rest.
            until = time.monotonic() + 30
            while time.monotonic() < until and not (
                    os.path.exists(trace) and "Quastel is ready!" in open(trace).read()):
                time.sleep(0.01)
        time.sleep(0.5)
        peak = max(peak, vm_kib(proc.pid, "VmHWM"))
        rest = vm_kib(proc.pid, "VmRSS")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        proc.wait()
    if wait_for_install and not os.path.exists(os.path.join(client, EXE)):
        sys.exit("bench: the program's install is incomplete")
    return seconds, peak, rest


def check_tree(client, archive):
    """The installed client folder holds exactly the archive's files: names,
    sizes, CRC-32 and permission bits."""
    with zipfile.ZipFile(archive) as z:
        want = {i.filename: i for i in z.infolist() if not i.filename.endswith("/")}
    got = set()
    for folder, _, files in os.walk(client):
        for f in files:
            got.add(os.path.relpath(os.path.join(folder, f), client).replace(os.sep, "/"))
    if got != set(want):
        sys.exit("bench: the client folder's files differ from the archive's: %s" %
                 sorted(got ^ set(want))[:5])
    for name, info in want.items():
        path = os.path.join(client, name)
        st = os.stat(path)
        crc = 0
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                crc = zlib.crc32(chunk, crc)
        mode = (info.external_attr >> 16) & 0o777
        if st.st_size != info.file_size or crc != info.CRC or (mode and (st.st_mode & 0o777) != mode):
            sys.exit("bench: %s differs from the archive's entry" % name)


def needed_spans(archive_a, archive_b):
    """The byte spans of B that an update from A needs: the changed and
    added entries (local header to the next entry) and the central
    directory to the end, sorted."""
    key = lambda i: (i.CRC, i.file_size, i.compress_size, i.compress_type, i.external_attr)
    with zipfile.ZipFile(archive_a) as z:
        old = {i.filename: key(i) for i in z.infolist()}
    with zipfile.ZipFile(archive_b) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        directory = z.start_dir
    spans = []
    for n, info in enumerate(infos):
        if old.get(info.filename) != key(info):
            end = infos[n + 1].header_offset if n + 1 < len(infos) else directory
            spans.append((info.header_offset, end))
    return spans + [(directory, os.path.getsize(archive_b))]


def range_bytes(requests, spans):
    """What the requests' ranges asked for: (bytes in all, bytes of them
    inside `spans`). A request without a range counts as the whole file."""
    total = inside = 0
    size = spans[-1][1]
    for _, status, _, rng in requests:
        if not rng.startswith("bytes=") or status == 200:
            asked = [(0, size - 1)]  # a 200 to ranges counts as the whole file (its body was dropped or not)
        else:
            asked = []
            for part in rng[6:].split(","):
                a, _, b = part.strip().partition("-")
                asked.append((size - int(b), size - 1) if not a else (int(a), int(b) if b else size - 1))
        for first, last in asked:
            total += last + 1 - first
            inside += sum(max(0, min(last + 1, e) - max(first, s)) for s, e in spans)
    return total, inside


def set_version(root, version):
    with open(os.path.join(root, "version.new"), "w") as f:
        f.write(version + "\n")
    os.replace(os.path.join(root, "version.new"), os.path.join(root, "version"))


def delta_line(work):
    """The program's log lines on how it fetched the archive: the delta's
    count, its fallback or the continued download."""
    logs = []
    for folder, _, files in os.walk(os.path.join(work, "profile")):
        logs += [os.path.join(folder, f) for f in files if f.startswith("Quastel-") and f.endswith(".log")]
    words = ("Delta update of", "Continuing the download", "from the start", "cannot be continued")
    for path in sorted(logs, key=os.path.getmtime, reverse=True)[:1]:
        return " | ".join(line.strip().split(" ", 2)[-1] for line in open(path, errors="replace")
                          if any(w in line for w in words))
    return ""


UPDATE = "bench-2"          # version B, served with ranges
FULL_UPDATE = "bench-2full"  # the same B where nginx answers no ranges
SINGLE_UPDATE = "bench-2single"  # the same B where nginx answers single ranges only (max_ranges 1)
PEERS = ("curl+unzip", "curl|bsdtar", "program", "core path", "curl (alone)",
         "update", "full update", "resume")


def archive_name(version):
    return "%s-2016Client-Windows.zip" % version


def bench_row(a, label, rate, archive, update, certs, exe, core, display, work):
    root = os.path.join(work, "root")
    tmp = os.path.join(work, "tmp")
    server = Nginx(work, root, a.port, os.path.join(certs, "server.pem"), os.path.join(certs, "leaf.key"), rate,
                   no_ranges=[archive_name(FULL_UPDATE)], cpus=a.server_cpu_list)
    host = "localhost:%d" % a.port
    ca = os.path.join(certs, "ca.pem")
    url = "https://%s/%s" % (host, ARCHIVE)
    env = dict(os.environ, TMPDIR=tmp)
    dl = os.path.join(work, "dl.zip")
    out = os.path.join(work, "out")
    curl = "curl -sS --fail --cacert %s" % ca
    peers = {
        "curl+unzip": "%s -o %s %s && unzip -q -o %s -d %s" % (curl, dl, url, dl, out),
        "curl|bsdtar": "mkdir -p %s && %s %s | bsdtar -xf - -C %s" % (out, curl, url, out),
        "program": "program",
        "core path": "core",
        "curl (alone)": "%s -o %s %s" % (curl, dl, url),
        # Version A installed by the program, then B, with ranges and without.
        "update": "update",
        "full update": "update",
        # A fresh install killed at 70 % of the archive, then the next start.
        "resume": "resume",
    }
    wanted = a.peers.split(",") if a.peers else list(peers)
    for name in wanted:
        if name not in peers:
            sys.exit("bench: no peer %r (peers: %s)" % (name, ", ".join(PEERS)))
    peers = {n: c for n, c in peers.items() if n in wanted and n not in a.skip.split(",")}
    results = {name: [] for name in peers}
    extra = {name: [] for name in peers}  # the update and resume peers' bytes and requests
    idle = []
    tails = []
    expected = None
    size_a = os.path.getsize(archive)
    checked = set()
    spans = needed_spans(archive, update)
    try:
        for _ in range(a.runs):
            for name, cmd in peers.items():
                shutil.rmtree(out, ignore_errors=True)
                if os.path.exists(dl):
                    os.remove(dl)
                if cmd == "program":
                    seconds, rss, _ = run_program(exe, work, display)
                    _, _, rest = run_program(exe, work, display, wait_for_install=False)
                    idle.append(rest)
                    if os.listdir(tmp):
                        sys.exit("bench: the temporary archive was left behind")
                elif cmd == "update":
                    version = UPDATE if name == "update" else FULL_UPDATE
                    set_version(root, VERSION)
                    run_program(exe, work, display)
                    set_version(root, version)
                    mark = server.mark()
                    try:
                        seconds, rss, _ = run_program(exe, work, display, fresh=False, version=version)
                    finally:
                        set_version(root, VERSION)
                    reqs = server.requests_since(mark)
                    store = os.path.join(app_dir(work), "Versions")
                    if os.path.exists(os.path.join(store, VERSION)):
                        sys.exit("bench: the update left version A's folder")
                    if os.listdir(tmp):
                        sys.exit("bench: the update left its temporary archive")
                    if name not in checked:  # once a row: the tree is B's, byte for byte
                        check_tree(os.path.join(store, version, "Client2016"), update)
                        checked.add(name)
                    asked, needed = range_bytes(reqs, spans)
                    extra[name].append(dict(bytes=sum(r[2] for r in reqs), requests=len(reqs), asked=asked,
                                            needed=needed, statuses=sorted({r[1] for r in reqs}),
                                            log=delta_line(work)))
                elif cmd == "resume":
                    set_version(root, VERSION)
                    mark = server.mark()
                    _, _, kept = run_program(exe, work, display, kill_at=int(0.7 * size_a))
                    broken = server.requests_since(mark)
                    mark = server.mark()
                    seconds, rss, _ = run_program(exe, work, display, fresh=False)
                    reqs = server.requests_since(mark)
                    if partial_size(work, VERSION, tmp=False):
                        sys.exit("bench: the partial download was left behind after the install")
                    if name not in checked:
                        check_tree(os.path.join(app_dir(work), "Versions", VERSION, "Client2016"), archive)
                        checked.add(name)
                    # The killed run's temporary archive (a download that
                    # does not resume leaves it there).
                    for f in os.listdir(tmp):
                        os.remove(os.path.join(tmp, f))
                    extra[name].append(dict(bytes=sum(r[2] for r in reqs), requests=len(reqs),
                                            statuses=sorted({r[1] for r in reqs}), kept=kept, log=delta_line(work),
                                            broken=sum(r[2] for r in broken)))
                elif cmd == "core":
                    app = os.path.join(work, "app")
                    shutil.rmtree(app, ignore_errors=True)
                    seconds, rss, text = timed([core, host, ca, app], env=env)
                    line = json.loads(text.strip().splitlines()[-1])
                    tails.append(line["extract"])
                    client = os.path.join(app, "Versions", VERSION, "Client2016")
                    if not line["ok"] or not os.path.exists(os.path.join(client, EXE)):
                        sys.exit("bench: the core path's install is incomplete")
                    got = count_files(client)
                    if expected is not None and got != expected:
                        sys.exit("bench: the program extracted %d files, unzip %d" % (got, expected))
                    if os.listdir(tmp):
                        sys.exit("bench: the temporary archive was left behind")
                else:
                    seconds, rss, _ = timed(cmd, env=env, shell=True)
                    if name == "curl+unzip":
                        expected = count_files(out)
                results[name].append((seconds, rss))
                if a.verbose:
                    sent = " (%.2f MB sent in %d requests)" % (extra[name][-1]["bytes"] / 1e6, extra[name][-1][
                        "requests"]) if len(extra[name]) == len(results[name]) else ""
                    print("bench: %s %s %.3f s%s" % (label, name, seconds, sent), file=sys.stderr, flush=True)
    finally:
        server.close()
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(os.path.join(work, "app"), ignore_errors=True)
    return results, idle, tails, expected, extra

class Relay:
    """bench/install/relay.py: the round trip (and with a line rate, the
    line) between the program on `listen` and the server on `to`."""

    def __init__(self, listen, to, rtt_ms, line_rate, cpus=None):
        sys.path.insert(0, os.path.join(ROOT, "tools", "devserver"))
        from devserver_process import port_taken
        if taken := port_taken(listen):
            sys.exit("bench: port %d is taken (%s): end what holds it" % (listen, taken))
        pin = ["taskset", "-c", cpus] if cpus else []
        self.proc = subprocess.Popen(pin + [sys.executable, os.path.join(HERE, "relay.py"), "--listen", str(listen),
                                            "--to", str(to), "--rtt-ms", str(rtt_ms)] +
                                     (["--rate", line_rate] if line_rate else []),
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            sys.exit("bench: the relay did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


ROUND_TRIP_PEERS = (("update", UPDATE, "new"), ("update", SINGLE_UPDATE, "new"),
                    ("today", UPDATE, "main"), ("today", SINGLE_UPDATE, "main"), ("whole", FULL_UPDATE, "new"))


def round_trip_rows(a, archive, update, certs, exe, baseline, display, work):
    """The update from A to B at each round trip of --rtts, through the relay:
    the program (new), main's build (today), against nginx answering several
    ranges and answering single ranges only (max_ranges 1), and the whole
    download (max_ranges 0) as the baseline. Each run starts from the same
    installed A (a copy of the profile one install left)."""
    root = os.path.join(work, "root")
    tmp = os.path.join(work, "tmp")
    nginx_port = a.port + 1
    server = Nginx(work, root, nginx_port, os.path.join(certs, "server.pem"), os.path.join(certs, "leaf.key"),
                   a.rate, no_ranges=[archive_name(FULL_UPDATE)], single_ranges=[archive_name(SINGLE_UPDATE)],
                   cpus=a.server_cpu_list)
    profile, saved = os.path.join(work, "profile"), os.path.join(work, "profile-a")
    exes = {"new": (exe, a.port)}
    if baseline:
        exes["main"] = baseline
    peers = [p for p in ROUND_TRIP_PEERS if p[2] in exes]
    results = {}  # (rtt, peer name, version) -> [(seconds, peak KiB)]
    logs = {}
    try:
        relays = [Relay(port, nginx_port, 0, "", a.server_cpu_list) for _, port in exes.values()]
        set_version(root, VERSION)
        run_program(exe, work, display)
        shutil.rmtree(saved, ignore_errors=True)
        shutil.copytree(profile, saved, symlinks=True)
        for r in relays:
            r.close()
        for rtt in [float(x) for x in a.rtts.split(",")]:
            relays = [Relay(port, nginx_port, rtt, a.line_rate, a.server_cpu_list) for _, port in exes.values()]
            try:
                for _ in range(a.runs):
                    for name, version, build in peers:
                        shutil.rmtree(profile, ignore_errors=True)
                        shutil.copytree(saved, profile, symlinks=True)
                        set_version(root, version)
                        mark = server.mark()
                        try:
                            seconds, rss, _ = run_program(exes[build][0], work, display, fresh=False, version=version)
                        finally:
                            set_version(root, VERSION)
                        reqs = server.requests_since(mark)
                        if os.listdir(tmp):
                            sys.exit("bench: the update left its temporary archive")
                        key = (rtt, name, version)
                        if key not in results:  # once a cell: the tree is B's, byte for byte
                            check_tree(os.path.join(app_dir(work), "Versions", version, "Client2016"), update)
                            logs[key] = "%s (%d requests, %.2f MB sent)" % (
                                delta_line(work), len(reqs), sum(r[2] for r in reqs) / 1e6)
                        results.setdefault(key, []).append((seconds, rss))
                        if a.verbose:
                            print("bench: %g ms %s %s %.3f s, %d requests" % (rtt, name, version, seconds, len(reqs)),
                                  file=sys.stderr, flush=True)
            finally:
                for r in relays:
                    r.close()
    finally:
        server.close()
        shutil.rmtree(saved, ignore_errors=True)
    return results, logs


def print_round_trips(a, results, logs):
    med = lambda runs: statistics.median(s for s, _ in runs)
    rtts = sorted({k[0] for k in results})
    kinds = (("several ranges", UPDATE), ("single ranges only", SINGLE_UPDATE))
    print("\nround trips (nginx limit_rate %s per connection%s): medians, ratio to the whole download" %
          (a.rate, "; the line %s in all" % a.line_rate if a.line_rate else ""))
    head = "%-8s %9s" % ("rtt", "whole s")
    for label, _ in kinds:
        head += " | %-26s %-26s" % ("update, " + label.split()[0], "today, " + label.split()[0])
    print(head + "  (median s, ratio, peak RSS)")
    targets = []
    for rtt in rtts:
        whole = med(results[(rtt, "whole", FULL_UPDATE)])
        line = "%-8s %9.3f" % ("%g ms" % rtt, whole)
        for label, version in kinds:
            for name in ("update", "today"):
                runs = results.get((rtt, name, version))
                line += " | %-26s" % ("%.3f s (%.2f) %.0f MB" % (med(runs), med(runs) / whole,
                                                               max(r for _, r in runs) / 1024) if runs else "-")
        print(line)
        for label, version in kinds:
            ratio = med(results[(rtt, "update", version)]) / whole
            limit = {(UPDATE, 20): 0.20, (UPDATE, 100): 0.30, (SINGLE_UPDATE, 100): 0.65}.get((version, rtt), 1.0)
            targets.append("%g ms, %s: update %.2f x the whole download; target <= %.2f: %s" % (
                rtt, label, ratio, limit, "met" if ratio <= limit else "NOT met"))
    print("\nthe new build's log, per cell:")
    for key in sorted(k for k in logs if k[1] == "update"):
        print("  %g ms %s: %s" % (key[0], key[2], logs[key]))
    peak = max(r for k, runs in results.items() if k[1] == "update" for _, r in runs) / 1024
    targets.append("peak memory of the update %.1f MB; target <= 50 MB: %s" % (peak, "met" if peak <= 50 else "NOT met"))
    print("\ntargets:")
    for t in targets:
        print("  " + t)
    if a.plot:
        plot_round_trips(a, results, rtts, kinds)


def plot_round_trips(a, results, rtts, kinds):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    med = lambda runs: statistics.median(s for s, _ in runs)
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=110)
    ax.plot(rtts, [med(results[(r, "whole", FULL_UPDATE)]) for r in rtts], "k-o", label="whole download")
    colours = {UPDATE: "tab:green", SINGLE_UPDATE: "tab:blue"}
    for label, version in kinds:
        ax.plot(rtts, [med(results[(r, "update", version)]) for r in rtts], "-o", color=colours[version],
                label="update, server answers " + label)
        if all((r, "today", version) in results for r in rtts):
            before = [med(results[(r, "today", version)]) for r in rtts]
            ax.plot(rtts, before, "--", color=colours[version], alpha=0.6,
                    label="before (main 3d1082a), %s: %.1f s at %g ms" % (label, before[-1], rtts[-1]))
    ax.set_xlabel("round trip (ms)")
    ax.set_ylabel("update time (s), median")
    # The earlier build's line runs off the top: the new lines stay readable.
    ax.set_ylim(0, 1.6 * max(med(results[(r, "whole", FULL_UPDATE)]) for r in rtts))
    ax.set_title("Update of 151 changed entries, nginx at %s/s per connection%s" %
                 (a.rate.upper().replace("M", " MB"), ", line %s/s" % a.line_rate.upper().replace("M", " MB")
                  if a.line_rate else ""), fontsize=9)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(a.plot)
    print("plot: %s" % a.plot)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "linux-release"),
                    help="a Linux build tree with the e2e program and quastel_install_bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", help="run the program and the peers on these CPUs only, e.g. 0,1")
    ap.add_argument("--server-cpus", default="rest",
                    help="with --cpus: the server's CPUs, 'rest' (one of the others; the default), 'same' or a list")
    ap.add_argument("--rows", default="loopback,limited")
    ap.add_argument("--rate", default="60m", help="nginx limit_rate of the limited row")
    ap.add_argument("--skip", default="", help="peers to leave out, e.g. curl|bsdtar")
    ap.add_argument("--peers", default="", help="only these peers, e.g. update,full update,resume (all: %s)" %
                    ",".join(PEERS))
    ap.add_argument("--verbose", action="store_true", help="print each run's time as it ends")
    ap.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "quastel-bench", "install"))
    ap.add_argument("--work", default=None, help="scratch folder (default: a new one in the temp folder)")
    ap.add_argument("--rtts", default="", help="instead of the rows: the update at these round trips (ms) through "
                    "bench/install/relay.py, e.g. 0,20,100,200, against nginx limited to --rate per connection")
    ap.add_argument("--line-rate", default="", help="with --rtts: the relay's rate for all connections together")
    ap.add_argument("--baseline", default="", help="with --rtts: another Linux build tree (main's) whose e2e "
                    "program is measured beside (today's update)")
    ap.add_argument("--plot", default="", help="with --rtts: the PNG to draw the update's time against the round trip into")
    a = ap.parse_args()

    if a.cpus and not os.environ.get("QUASTEL_BENCH_PINNED"):
        # taskset for everything below: nginx, curl, unzip, Xvfb and the program.
        os.environ["QUASTEL_BENCH_PINNED"] = a.cpus
        os.execvp("taskset", ["taskset", "-c", a.cpus, sys.executable, *sys.argv])
    cores = len(os.sched_getaffinity(0))
    a.server_cpu_list = None
    if a.cpus and a.server_cpus != "same":
        if a.server_cpus == "rest":
            # One CPU of its own: nginx runs one single-threaded process here.
            rest = sorted(set(range(os.cpu_count())) - os.sched_getaffinity(0))
            a.server_cpu_list = str(rest[0]) if rest else None
        else:
            a.server_cpu_list = a.server_cpus

    config = json.load(open(os.path.join(a.build, "tests", "e2e", "e2e-config.json")))
    exe, certs, a.port = config["exe"], config["certDir"], config["port"]
    core = os.path.join(a.build, "bench", "install", "quastel_install_bench")
    for f in (exe, core):
        if not os.path.exists(f):
            sys.exit("bench: %s is missing (bench/install/run.sh builds it)" % f)

    archive = subprocess.run([sys.executable, os.path.join(HERE, "make_archive.py"), a.cache],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    update = subprocess.run([sys.executable, os.path.join(HERE, "make_update.py"), a.cache, archive],
                            check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    facts = json.load(open(update[:-4] + ".json"))
    load_start = open("/proc/loadavg").read().split()[:3]
    work = tempfile.mkdtemp(prefix="quastel-bench-", dir=a.work)
    root = os.path.join(work, "root")
    os.makedirs(root)
    os.makedirs(os.path.join(work, "tmp"))
    set_version(root, VERSION)
    with open(os.path.join(root, "bootstrapperversion"), "w") as f:
        f.write(bootstrapper_version() + "\n")
    shutil.copy(archive, os.path.join(root, ARCHIVE))  # nginx runs unprivileged-safe from here
    shutil.copy(update, os.path.join(root, archive_name(UPDATE)))
    os.link(os.path.join(root, archive_name(UPDATE)), os.path.join(root, archive_name(FULL_UPDATE)))
    os.link(os.path.join(root, archive_name(UPDATE)), os.path.join(root, archive_name(SINGLE_UPDATE)))
    # A copy of the program of its own: its trace file lands beside it.
    os.makedirs(os.path.join(work, "bin"))
    exe_copy = os.path.join(work, "bin", os.path.basename(exe))
    shutil.copy2(exe, exe_copy)

    baseline = None
    if a.rtts and a.baseline:
        other = json.load(open(os.path.join(a.baseline, "tests", "e2e", "e2e-config.json")))
        if open(os.path.join(other["certDir"], "ca.pem")).read() != open(os.path.join(certs, "ca.pem")).read():
            sys.exit("bench: the baseline build trusts another CA: copy %s into its build tree before it is "
                     "configured" % certs)
        baseline_copy = os.path.join(work, "bin-main", os.path.basename(other["exe"]))
        os.makedirs(os.path.dirname(baseline_copy))
        shutil.copy2(other["exe"], baseline_copy)
        baseline = (baseline_copy, other["port"])

    display = Display()
    tables = []
    try:
        if a.rtts:
            results, logs = round_trip_rows(a, archive, update, certs, exe_copy, baseline, display, work)
            a.rows = ""
        for row in [r for r in a.rows.split(",") if r]:
            rate = a.rate if row == "limited" else None
            tables.append((row, *bench_row(a, row, rate, archive, update, certs, exe_copy, core, display, work)))
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)

    if a.rtts:
        print_round_trips(a, results, logs)
    size = os.path.getsize(archive)
    with zipfile.ZipFile(archive) as z:
        files_a = sum(1 for n in z.namelist() if not n.endswith("/"))
    load = open("/proc/loadavg").read().split()[:3]
    print("archive: %s, %.0f MB, %d files; %d CPUs%s; median of %d runs; load average at the start: %s, "
          "at the end: %s" % (os.path.basename(archive), size / 1e6, files_a, cores,
                              " (%s; the server on %s)" % (a.cpus, a.server_cpu_list or "the same")
                              if a.cpus else "", a.runs, " ".join(load_start), " ".join(load)))
    if any(n in r for _, r, *_ in tables for n in ("update", "full update")):
        print("update: B = %s, %.1f MB: %d of %d files changed, %d added, %d removed; changed and added "
              "entries %.2f MB, central directory %.2f MB" %
              (os.path.basename(update), facts["archive_bytes"] / 1e6, facts["changed"], facts["files"],
               facts["added"], facts["removed"], facts["changed_bytes"] / 1e6, facts["directory_bytes"] / 1e6))
    med = lambda runs: statistics.median(s for s, _ in runs)
    targets = []
    verdict = lambda ok: "met" if ok else "NOT met"
    for row, results, idle, tails, _, extra in tables:
        ref = "curl+unzip" if row == "loopback" else "curl (alone)"
        install = [n for n in results if n in PEERS[:5]]
        if ref not in results and install:
            ref = install[0]
        if install:
            base = med(results[ref])
            print("\n%s%s: ratio to %s" % (row, " (limit_rate %s)" % a.rate if row == "limited" else "", ref))
            print("%-14s %9s %9s %7s %10s" % ("", "median s", "best s", "ratio", "peak RSS"))
            for name in install:
                runs = results[name]
                print("%-14s %9.3f %9.3f %7.2f %7.1f MB" % (name, med(runs), min(s for s, _ in runs),
                                                           med(runs) / base, max(r for _, r in runs) / 1024))
            if tails:
                print("core path after the last byte: median %.3f s" % statistics.median(tails))
            if idle:
                print("program at rest: %.1f MB; peak during the install %.1f MB above it" %
                      (statistics.median(idle) / 1024,
                       (max(r for _, r in results["program"]) - statistics.median(idle)) / 1024))
            if "program" in results and ref in ("curl+unzip", "curl (alone)"):
                ratio = med(results["program"]) / base
                if row == "loopback":
                    limit = 0.35 if cores <= 2 else 0.25
                    targets.append("%s: fresh install, program %.3f x curl+unzip; target <= %.2f (%s): %s" %
                                   (row, ratio, limit, "2 cores" if cores <= 2 else "many cores", verdict(ratio <= limit)))
                else:
                    targets.append("%s: fresh install, program %.3f x the download alone; target <= 1.05: %s" %
                                   (row, ratio, verdict(ratio <= 1.05)))
        later = [n for n in ("update", "full update", "resume") if n in results]
        if not later:
            continue
        print("\n%s%s: updates and resume" % (row, " (limit_rate %s)" % a.rate if row == "limited" else ""))
        print("%-14s %9s %9s %7s %11s %9s  %s" % ("", "median s", "best s", "ratio", "MB sent", "requests", "ratio to"))
        for name in later:
            runs, more = results[name], extra[name]
            if name == "resume":
                to = "program" if "program" in results else None
            else:
                to = "full update" if "full update" in results else None
            ratio = "%7.2f" % (med(runs) / med(results[to])) if to else "%7s" % "-"
            sent = statistics.median(e["bytes"] for e in more)
            print("%-14s %9.3f %9.3f %s %11.2f %9s  %s" % (
                name, med(runs), min(s for s, _ in runs), ratio, sent / 1e6,
                "/".join(str(e["requests"]) for e in more), to or ""))
        if "update" in results:
            more = extra["update"]
            asked = statistics.median(e["asked"] for e in more)
            needed = statistics.median(e["needed"] for e in more)
            print("  update: its ranges asked for %.2f MB: %.2f MB of changed and added entries and the directory, "
                  "%.2f MB of unchanged entries" % (asked / 1e6, needed / 1e6, (asked - needed) / 1e6))
        for name in later:
            statuses = sorted({c for e in extra[name] for c in e["statuses"]})
            print("  %s: replies %s%s" % (name, ", ".join(map(str, statuses)),
                                          ("; log: " + extra[name][0]["log"]) if extra[name][0].get("log") else ""))
        if "update" in results:
            more = extra["update"]
            sent = statistics.median(e["bytes"] for e in more)
            requests = statistics.median(e["requests"] for e in more)
            limit = 1.1 * (facts["changed_bytes"] + facts["directory_bytes"]) + 65536 * requests
            targets.append("%s: update sent %.2f MB in %g requests; target <= 1.1 x (%.2f + %.2f MB) + 64 KiB "
                           "per request = %.2f MB: %s" % (row, sent / 1e6, requests, facts["changed_bytes"] / 1e6,
                                                          facts["directory_bytes"] / 1e6, limit / 1e6,
                                                          verdict(sent <= limit)))
            if "full update" in results:
                ratio = med(results["update"]) / med(results["full update"])
                targets.append("%s: update %.3f s = %.3f x the full update's %.3f s%s" % (
                    row, med(results["update"]), ratio, med(results["full update"]),
                    "; target <= 0.15: %s" % verdict(ratio <= 0.15) if row == "limited" else
                    " (the target is the limited row's)"))
        if "resume" in results:
            more = extra["resume"]
            kept = statistics.median(e["kept"] for e in more) / size
            fetched = statistics.median(e["bytes"] for e in more) / size
            print("  resume: killed with %.0f %% of the archive written (%s); the broken run sent %.0f MB" % (
                100 * kept, "/".join("%.0f" % (100 * e["kept"] / size) for e in more),
                statistics.median(e["broken"] for e in more) / 1e6))
            targets.append("%s: the resumed start fetched %.3f x the archive in %.3f s; target <= 0.32: %s" %
                           (row, fetched, med(results["resume"]), verdict(fetched <= 0.32)))
    if targets:
        print("\ntargets:")
        for t in targets:
            print("  " + t)


if __name__ == "__main__":
    main()
