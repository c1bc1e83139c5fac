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

Two server rows: "loopback" (nginx as fast as it goes) and "limited" (nginx
limit_rate, 60 MB/s per connection unless --rate says otherwise, like a real
line). --cpus runs everything, server included, on those CPUs (taskset), e.g.
--cpus 0,1 for the 2-core rows; without it all CPUs of this process.

It prints per row the median and best wall time, the ratio of the median to
curl+unzip's (loopback) or to the download alone's (limited), and the peak
resident memory (the process tree's for the peers; the program's own).
The program's idle resident memory (a run that finds the client up to date,
at rest) is printed beside its peak during the install.

  bench/install/run.sh [--runs 3] [--cpus 0,1] [--rows loopback,limited]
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

    def __init__(self, work, root, port, cert, key, rate):
        self.dir = os.path.join(work, "nginx-%d" % port)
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
  access_log off;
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
  }
}
""" % dict(dir=self.dir, temp=temp, port=port, cert=cert, key=key, root=root,
           limit=("limit_rate %s;" % rate) if rate else ""))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            sys.exit("bench: nginx is missing (scripts/setup.sh installs nginx-light)")
        # A server left on the port (a stray nginx of an interrupted run)
        # would answer for ours and be measured instead.
        sys.path.insert(0, os.path.join(ROOT, "tools", "devserver"))
        from devserver_process import port_taken
        if taken := port_taken(port):
            sys.exit("bench: port %d is taken (%s): end what holds it" % (port, taken))
        self.proc = subprocess.Popen([nginx, "-p", self.dir, "-c", conf, "-e", self.dir + "/error.log"],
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


def run_program(exe, work, display, wait_for_install=True):
    """The e2e build in install mode with an empty profile (or the one left by
    the previous call when wait_for_install is False). Returns (seconds to the
    complete client folder, peak RSS KiB, RSS KiB at rest afterwards)."""
    profile = os.path.join(work, "profile")
    if wait_for_install:
        shutil.rmtree(profile, ignore_errors=True)
        os.makedirs(os.path.join(profile, "home"))
    env = dict(os.environ, DISPLAY=display.name, HOME=os.path.join(profile, "home"),
               XDG_CONFIG_HOME=os.path.join(profile, "config"), XDG_DATA_HOME=os.path.join(profile, "data"),
               TMPDIR=os.path.join(work, "tmp"))
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(k, None)
    client = os.path.join(profile, "config", "Quastel", "Versions", VERSION, "Client2016")
    trace = os.path.join(os.path.dirname(exe), "ui-trace.log")
    if os.path.exists(trace):
        os.remove(trace)
    start = time.perf_counter()
    proc = subprocess.Popen([exe], env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    try:
        deadline = start + 600
        while True:
            if wait_for_install and os.path.isdir(client):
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
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    if wait_for_install and not os.path.exists(os.path.join(client, EXE)):
        sys.exit("bench: the program's install is incomplete")
    return seconds, peak, rest


def bench_row(a, label, rate, archive, certs, exe, core, display, work):
    root = os.path.join(work, "root")
    tmp = os.path.join(work, "tmp")
    server = Nginx(work, root, a.port, os.path.join(certs, "server.pem"), os.path.join(certs, "leaf.key"), rate)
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
    }
    if a.skip:
        for name in a.skip.split(","):
            peers.pop(name, None)
    results = {name: [] for name in peers}
    idle = []
    tails = []
    expected = None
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
    finally:
        server.close()
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(os.path.join(work, "app"), ignore_errors=True)
    return results, idle, tails, expected


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "linux-release"),
                    help="a Linux build tree with the e2e program and quastel_install_bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", help="run everything on these CPUs only, e.g. 0,1")
    ap.add_argument("--rows", default="loopback,limited")
    ap.add_argument("--rate", default="60m", help="nginx limit_rate of the limited row")
    ap.add_argument("--skip", default="", help="peers to leave out, e.g. curl|bsdtar")
    ap.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "quastel-bench", "install"))
    ap.add_argument("--work", default=None, help="scratch folder (default: a new one in the temp folder)")
    a = ap.parse_args()

    if a.cpus and not os.environ.get("QUASTEL_BENCH_PINNED"):
        # taskset for everything below: nginx, curl, unzip, Xvfb and the program.
        os.environ["QUASTEL_BENCH_PINNED"] = a.cpus
        os.execvp("taskset", ["taskset", "-c", a.cpus, sys.executable, *sys.argv])
    cores = len(os.sched_getaffinity(0))

    config = json.load(open(os.path.join(a.build, "tests", "e2e", "e2e-config.json")))
    exe, certs, a.port = config["exe"], config["certDir"], config["port"]
    core = os.path.join(a.build, "bench", "install", "quastel_install_bench")
    for f in (exe, core):
        if not os.path.exists(f):
            sys.exit("bench: %s is missing (bench/install/run.sh builds it)" % f)

    archive = subprocess.run([sys.executable, os.path.join(HERE, "make_archive.py"), a.cache],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    work = tempfile.mkdtemp(prefix="quastel-bench-", dir=a.work)
    root = os.path.join(work, "root")
    os.makedirs(root)
    os.makedirs(os.path.join(work, "tmp"))
    with open(os.path.join(root, "version"), "w") as f:
        f.write(VERSION + "\n")
    with open(os.path.join(root, "bootstrapperversion"), "w") as f:
        f.write(bootstrapper_version() + "\n")
    shutil.copy(archive, os.path.join(root, ARCHIVE))  # nginx runs unprivileged-safe from here
    # A copy of the program of its own: its trace file lands beside it.
    os.makedirs(os.path.join(work, "bin"))
    exe_copy = os.path.join(work, "bin", os.path.basename(exe))
    shutil.copy2(exe, exe_copy)

    display = Display()
    tables = []
    try:
        for row in a.rows.split(","):
            rate = a.rate if row == "limited" else None
            results, idle, tails, files = bench_row(a, row, rate, archive, certs, exe_copy, core, display, work)
            tables.append((row, results, idle, tails, files))
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)

    size = os.path.getsize(archive)
    load = open("/proc/loadavg").read().split()[:3]
    print("archive: %s, %.0f MB, %d files; %d CPUs%s; median of %d runs; load average at the end: %s" %
          (os.path.basename(archive), size / 1e6, tables[0][4] or 0, cores,
           " (%s)" % a.cpus if a.cpus else "", a.runs, " ".join(load)))
    for row, results, idle, tails, _ in tables:
        ref = "curl+unzip" if row == "loopback" else "curl (alone)"
        if ref not in results:
            ref = next(iter(results))
        base = statistics.median(s for s, _ in results[ref])
        print("\n%s%s: ratio to %s" % (row, " (limit_rate %s)" % a.rate if row == "limited" else "", ref))
        print("%-14s %9s %9s %7s %10s" % ("", "median s", "best s", "ratio", "peak RSS"))
        for name, runs in results.items():
            med = statistics.median(s for s, _ in runs)
            print("%-14s %9.3f %9.3f %7.2f %7.1f MB" % (name, med, min(s for s, _ in runs), med / base,
                                                       max(r for _, r in runs) / 1024))
        if tails:
            print("core path after the last byte: median %.3f s" % statistics.median(tails))
        if idle:
            print("program at rest: %.1f MB; peak during the install %.1f MB above it" %
                  (statistics.median(idle) / 1024,
                   (max(r for _, r in results["program"]) - statistics.median(idle)) / 1024))


if __name__ == "__main__":
    main()
