#!/usr/bin/env python3
"""Window benchmark: time to first frame of the installer window against a
bare GLFW + OpenGL window (fresh processes, alternating, median of N), CPU
use while still and while the block slides (share of one core over a few
seconds, from /proc), and resident memory once idle.

    bench/window/run.py BUILD_DIR [--runs N] [--seconds S] [--wine]

Runs on the current DISPLAY (start it under xvfb-run). With --wine the
Windows build's bench runs through the build's wine-run (a persistent
wineserver for the prefix keeps start-up times fair).
"""
import argparse
import os
import statistics
import subprocess
import time

p = argparse.ArgumentParser()
p.add_argument("build")
p.add_argument("--runs", type=int, default=10)
p.add_argument("--seconds", type=float, default=5)
p.add_argument("--wine", action="store_true")
args = p.parse_args()

exe = os.path.join(args.build, "bench", "window", "window_bench" + (".exe" if args.wine else ""))
prefix = [os.path.join(args.build, "wine-run")] if args.wine else []
tick = os.sysconf("SC_CLK_TCK")


def start(mode):
    t0 = time.perf_counter()
    proc = subprocess.Popen(prefix + [exe, mode], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    if b"first-frame" not in line:
        proc.kill()
        raise SystemExit(f"{mode}: no first frame ({line!r})")
    return proc, (time.perf_counter() - t0) * 1000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def stop(proc):
    proc.kill()
    proc.wait()


first = {"bare": [], "still": []}
for _ in range(args.runs):
    for mode in first:
        proc, ms = start(mode)
        first[mode].append(ms)
        stop(proc)

usage = {}
for mode in ("bare", "bare-frames", "still", "animating"):
    proc, _ = start(mode)
    time.sleep(1)
    c0, w0 = cpu_seconds(proc.pid), time.perf_counter()
    time.sleep(args.seconds)
    c1, w1 = cpu_seconds(proc.pid), time.perf_counter()
    usage[mode] = (100 * (c1 - c0) / (w1 - w0), rss_mb(proc.pid))
    stop(proc)

bare_ms, ours_ms = statistics.median(first["bare"]), statistics.median(first["still"])
print(f"window benchmark ({'Windows build under Wine' if args.wine else 'native'}), "
      f"{args.runs} starts each, CPU over {args.seconds:g} s")
print(f"{'':28}{'bare GLFW+GL':>14}{'installer':>14}")
print(f"{'first frame, median (ms)':28}{bare_ms:14.1f}{ours_ms:14.1f}   ratio {ours_ms / bare_ms:.2f} (target <= 1.3)")
print(f"{'first frame, min..max (ms)':28}{min(first['bare']):6.1f}..{max(first['bare']):<6.1f} "
      f"{min(first['still']):6.1f}..{max(first['still']):<6.1f}")
print(f"{'CPU still (% of a core)':28}{usage['bare'][0]:14.2f}{usage['still'][0]:14.2f}")
print(f"{'CPU animating (% of a core)':28}{usage['bare-frames'][0]:14.2f}{usage['animating'][0]:14.2f}"
      "   (target <= 3; bare: clear + swap every 16 ms)")
print(f"{'RSS idle (MB)':28}{usage['bare'][1]:14.1f}{usage['still'][1]:14.1f}")
print(f"{'RSS animating (MB)':28}{'':>14}{usage['animating'][1]:14.1f}")
