#!/usr/bin/env python3
"""Download-and-install benchmark.

Serves a ~300 MB client archive of ~3,300 files (made once by make_archive.py
into a cache folder) from the local devserver over HTTPS, then measures, in
one run and on the same archive:

  quastel        the program's installation path (checkAndInstallClient:
                 version query, download, parallel extraction, placing)
  curl+unzip     curl to a file, then unzip
  curl+7z        curl to a file, then 7z x
  curl|bsdtar    curl streamed into bsdtar -xf -
  curl (alone)   the download by itself, for reference

Each is run --runs times (fresh output folder each time); the table shows the
median and best wall time, the ratio of the median to curl+unzip's and the
peak resident memory of the process tree. Targets: quastel's ratio <= 0.3 and
its peak RSS <= 40 MB.

  run.py --exe build/linux-release/bench/install/quastel_install_bench [--cpus 0,1]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
VERSION = "bench-1"
ARCHIVE = "%s-2016Client-Windows.zip" % VERSION


def timed(cmd, env=None, shell=False):
    """Runs cmd; returns (seconds, peak RSS KiB of the tree, stdout)."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, shell=shell, executable="/bin/bash" if shell else None,
                         stdout=subprocess.PIPE, env=env)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("bench: %s failed (%d)" % (cmd if shell else " ".join(cmd), p.returncode))
    return seconds, usage.ru_maxrss, out.decode(errors="replace")


def count_files(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", required=True, help="quastel_install_bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", help="run everything on these CPUs only, e.g. 0,1")
    ap.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "quastel-bench", "install"))
    ap.add_argument("--work", default=None, help="scratch folder (default: a new one in the temp folder)")
    a = ap.parse_args()

    if a.cpus:
        os.sched_setaffinity(0, {int(c) for c in a.cpus.split(",")})
    cores = len(os.sched_getaffinity(0))

    archive = subprocess.run([sys.executable, os.path.join(HERE, "make_archive.py"), a.cache],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
    work = tempfile.mkdtemp(prefix="quastel-bench-", dir=a.work)
    root = os.path.join(work, "root")
    os.makedirs(root)
    with open(os.path.join(root, "version"), "w") as f:
        f.write(VERSION + "\n")
    os.symlink(archive, os.path.join(root, ARCHIVE))
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)
    info_file = os.path.join(work, "devserver.json")
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "devserver", "devserver.py"),
                               "--root", root, "--port", "0", "--info-file", info_file,
                               "--cert-dir", os.path.join(a.cache, "certs"), "--max-lifetime", "3600"],
                              stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(info_file):
            if time.monotonic() > deadline or server.poll() is not None:
                sys.exit("bench: the devserver did not start")
            time.sleep(0.05)
        with open(info_file) as f:
            info = json.load(f)
        host = "localhost:%d" % info["port"]
        ca = info["ca"]
        url = "https://%s/%s" % (host, ARCHIVE)
        env = dict(os.environ, TMPDIR=tmp)
        dl = os.path.join(work, "dl.zip")
        out = os.path.join(work, "out")
        curl = "curl -sS --fail --cacert %s" % ca

        peers = {
            "quastel": None,
            "curl+unzip": "%s -o %s %s && unzip -q -o %s -d %s" % (curl, dl, url, dl, out),
            "curl+7z": "%s -o %s %s && 7z x -y -bd -o%s %s >/dev/null" % (curl, dl, url, out, dl),
            "curl|bsdtar": "mkdir -p %s && %s %s | bsdtar -xf - -C %s" % (out, curl, url, out),
            "curl (alone)": "%s -o %s %s" % (curl, dl, url),
        }
        results = {name: [] for name in peers}
        inner = []
        expected = None
        for run in range(a.runs):
            for name, cmd in peers.items():
                shutil.rmtree(out, ignore_errors=True)
                if os.path.exists(dl):
                    os.remove(dl)
                if cmd is None:
                    app = os.path.join(work, "app")
                    shutil.rmtree(app, ignore_errors=True)
                    seconds, rss, text = timed([a.exe, host, ca, app], env=env)
                    line = json.loads(text.strip().splitlines()[-1])
                    inner.append(line["seconds"])
                    client = os.path.join(app, "Versions", VERSION, "Client2016")
                    got = count_files(client)
                    if not line["ok"] or not os.path.exists(os.path.join(client, "QuastelPlayerWin.exe")):
                        sys.exit("bench: the program's install is incomplete")
                    if expected is not None and got != expected:
                        sys.exit("bench: the program extracted %d files, unzip %d" % (got, expected))
                    if os.listdir(tmp):
                        sys.exit("bench: the temporary archive was left behind")
                else:
                    seconds, rss, _ = timed(cmd, env=env, shell=True)
                    if name == "curl+unzip":
                        expected = count_files(out)
                results[name].append((seconds, rss))
        shutil.rmtree(os.path.join(work, "app"), ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)
    finally:
        server.terminate()
        server.wait()

    size = os.path.getsize(archive)
    print("archive: %s, %.0f MB, %d files; %d CPUs; median of %d runs" %
          (os.path.basename(archive), size / 1e6, expected or 0, cores, a.runs))
    base = statistics.median(s for s, _ in results["curl+unzip"])
    print("%-14s %9s %9s %9s %10s" % ("", "median s", "best s", "ratio", "peak RSS"))
    for name, runs in results.items():
        med = statistics.median(s for s, _ in runs)
        print("%-14s %9.3f %9.3f %9.2f %7.1f MB" % (name, med, min(s for s, _ in runs), med / base,
                                                   max(r for _, r in runs) / 1024))
    ratio = statistics.median(s for s, _ in results["quastel"]) / base
    rss = max(r for _, r in results["quastel"]) / 1024
    print("quastel inside the process: median %.3f s" % statistics.median(inner))
    print("targets: ratio %.2f (<= 0.30: %s), peak RSS %.1f MB (<= 40 MB: %s)" %
          (ratio, "met" if ratio <= 0.3 else "MISSED", rss, "met" if rss <= 40 else "MISSED"))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
