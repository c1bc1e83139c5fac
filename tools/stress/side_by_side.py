#!/usr/bin/env python3
"""Starts of the program side by side: N copies at once, K batches, with the
client already installed (so each run has almost nothing to do and its
stages follow each other as fast as they can), and a count of the runs that
never reached an outcome in their window.

    tools/stress/side_by_side.py BUILD_DIR [--copies N] [--batches K]
                                 [--timeout S] [--exe PATH]

BUILD_DIR is a build tree (build/linux, or build/windows for the exe under
Wine); the script uses its end-to-end build (tests/e2e/bin, which writes
ui-trace.log beside itself), the local setup server and a world of the
end-to-end harness: an Xvfb display, a Wine prefix and a user profile of its
own. --exe runs another end-to-end build bound to the same port instead (an
older build of the same tree, to compare). Each copy lies in a folder of
its own, as the harness starts programs side by side.

A run stalls when its window shows no outcome within --timeout seconds; for
each the report gives the batch, the copy and where it stands: the last
line of its window trace and of its log. The exit status is 1 when any
stalled. Not part of the test command: it takes minutes.
"""
import argparse
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import harness  # noqa: E402

READY = "status: Quastel is ready!"
ENDINGS = ("status: Failed to ", "status: Error: ", READY)


def last(lines):
    return lines[-1] if lines else "(nothing)"


def outcome(run):
    return next((t for t in run.trace() if t.startswith(ENDINGS)), None) or (
        run.proc.poll() is not None and "exit %d" % run.proc.returncode)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", type=Path)
    p.add_argument("--copies", type=int, default=9)
    p.add_argument("--batches", type=int, default=45)
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--exe", type=Path)
    args = p.parse_args()

    cfg = harness.Config(args.build / "tests" / "e2e" / "e2e-config.json")
    program = args.exe or cfg.exe
    w = harness.World(cfg, "stress")
    try:
        w.start_server()
        # A warm installation first.
        first = w.start(exe=w.exe)
        line = harness.wait_until(lambda: outcome(first), 180,
                                  lambda: "the installing run (%s)" % last(first.trace()))
        first.kill()
        if line != READY:
            raise SystemExit("the installing run ended with %r:\n%s" % (line, first.log()))

        copies = []
        for i in range(args.copies):
            exe = w.dir / ("copy-%d" % i) / w.exe.name
            exe.parent.mkdir()
            shutil.copy2(program, exe)
            copies.append(exe)

        starts, stalls, endings = 0, [], {}
        began = time.monotonic()
        for batch in range(1, args.batches + 1):
            runs = [w.start(exe=exe) for exe in copies]
            t0 = time.monotonic()
            pending = dict(enumerate(runs))
            while pending and time.monotonic() - t0 < args.timeout:
                for i, run in list(pending.items()):
                    line = outcome(run)
                    if line:
                        endings[line] = endings.get(line, 0) + 1
                        del pending[i]
                        run.kill()
                time.sleep(0.05)
            for i, run in pending.items():
                log = run.log().splitlines()
                stalls.append((batch, i, last(run.trace()), last(log), run.proc.poll()))
                print("batch %d copy %d stalled: trace %r, log %r%s" % (
                    batch, i, last(run.trace()), last(log),
                    "" if run.proc.poll() is None else ", exited %d" % run.proc.returncode),
                    flush=True)
                run.kill()
            starts += len(runs)
            print("batch %d/%d: %d starts, %d stalled so far (%.0f s)" % (
                batch, args.batches, starts, len(stalls), time.monotonic() - began), flush=True)

        print()
        print("program: %s (%s)" % (program, cfg.platform))
        print("%d starts, %d side by side, %d stalled" % (starts, args.copies, len(stalls)))
        for line, n in sorted(endings.items()):
            print("  %5d  %s" % (n, line))
        for batch, i, trace, log, _ in stalls:
            print("  stalled: batch %d copy %d at trace %r, log %r" % (batch, i, trace, log))
        return 1 if stalls else 0
    finally:
        w.close()


if __name__ == "__main__":
    sys.exit(main())
