"""Starts the real program (natively, or the Windows exe through Wine) with
links and command lines as a browser or a shortcut would give them, and
checks the launch options it writes to its log file. On Windows the
arguments travel through CreateProcess's command line and CommandLineToArgvW,
so blanks, quotes and non-ASCII text must come back whole."""
import atexit
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from harness import wine_app_dir  # noqa: E402

BUILT = sys.argv.pop(1)
EMULATOR = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] != "--" else ""
CONFIG = tempfile.mkdtemp(prefix="quastel-launch-args-")
atexit.register(shutil.rmtree, CONFIG, True)
# The end-to-end build, whose setup server is on loopback (nothing listens
# there while this runs: it holds the end-to-end port), so no run asks a
# name server for the product's host. A copy of its own: that build writes
# what its window shows beside its executable.
EXE = os.path.join(CONFIG, "bin", os.path.basename(BUILT))
os.makedirs(os.path.dirname(EXE))
shutil.copy2(BUILT, EXE)


def logs_dir():
    if EMULATOR:
        # The build's prefix (wine-run's own when none is set).
        prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.dirname(EMULATOR), "wineprefix")
        return str(wine_app_dir(prefix) / "Logs")
    return os.path.join(CONFIG, "Quastel", "Logs")


def run(*args):
    """Standard output and the run's log file (without time stamps)."""
    cmd = ([EMULATOR] if EMULATOR else []) + [EXE, *args]
    env = dict(os.environ, XDG_CONFIG_HOME=CONFIG)
    # Without a display the program does its run without a window and ends
    # (the window has tests of its own).
    env.pop("DISPLAY", None)
    before = set(glob.glob(os.path.join(logs_dir(), "*.log")))
    p = subprocess.run(cmd, capture_output=True, timeout=120, env=env)
    new = sorted(set(glob.glob(os.path.join(logs_dir(), "*.log"))) - before)
    assert len(new) == 1, new
    with open(new[0], encoding="utf-8") as f:
        log = "".join(line[20:] for line in f)
    out = p.stdout.decode("utf-8")
    if p.returncode != 0:
        # How far the run got: its output, its errors and its log file.
        print("the run of %s ended with %d; its output:\n%s\nits errors:\n%s\nits log file:\n%s"
              % (args, p.returncode, out, p.stderr.decode("utf-8", "replace"), log), file=sys.stderr)
    return p.returncode, out, log


class LaunchArguments(unittest.TestCase):
    def test_link_with_blanks_quotes_and_non_ascii(self):
        link = ("quastel-player://launchmode:play+placelauncherurl:https%3A%2F%2Fh%2FGame%2F"
                "PlaceLauncher.ashx%3Fq%3Da%20b%22c+gameinfo:se cret+clientyear:2016 \u00e9\u4e2d")
        rc, out, log = run(link)
        self.assertEqual(rc, 0)
        self.assertIn('launch options: mode=play script=https://h/Game/PlaceLauncher.ashx?q=a b"c '
                      'ticket=(given) year=2016 \u00e9\u4e2d\n', log)
        self.assertNotIn("se cret", out + log, "the ticket must never be logged")
        self.assertNotIn("Argument parsing error", out)

    @unittest.skipUnless(not EMULATOR and os.path.exists("/proc/self/cmdline") and
                         os.environ.get("DISPLAY"), "Linux with a display only")
    def test_ticket_is_not_left_in_the_readable_arguments(self):
        # Others may read /proc/PID/cmdline: once the options are parsed the
        # running program shows the ticket there no more, the rest as it was.
        link = ("quastel-player://launchmode:play+placelauncherurl:https%3A%2F%2Fh%2FGame%2F"
                "PlaceLauncher.ashx+gameinfo:T1cket-S3cret+clientyear:2016")
        with tempfile.TemporaryDirectory() as home, open(os.path.join(home, "out"), "w+b") as out:
            env = dict(os.environ, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home)
            p = subprocess.Popen([EXE, link, "-ticket", "T1cket-S3cret"], stdout=out,
                                 stderr=subprocess.STDOUT, env=env)
            try:
                # Its log file's first line comes after the options are
                # parsed and the ticket erased.
                logs = os.path.join(home, "Quastel", "Logs", "*.log")
                for _ in range(600):
                    if any(b"launch options:" in Path(f).read_bytes() for f in glob.glob(logs)) \
                            or p.poll() is not None:
                        break
                    time.sleep(0.05)
                with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                    cmdline = f.read().split(b"\0")
            finally:
                p.kill()
                p.wait()
        self.assertEqual(cmdline[1], link.replace("T1cket-S3cret", "*" * 13).encode())
        self.assertEqual(cmdline[2:4], [b"-ticket", b"*" * 13])

    def test_parse_error_is_logged_and_the_program_goes_on(self):
        rc, out, log = run("quastel-player:launchmode:install")
        self.assertEqual(rc, 0)
        self.assertIn("Argument parsing error: unsupported launch mode: install\n", out)
        self.assertIn("Argument parsing error: unsupported launch mode: install\n", log)
        self.assertIn("launch options: mode=install ", log)

    def test_play_command_line(self):
        rc, out, log = run("-play", "-script", "http://x/y z", "-clientyear", "2016")
        self.assertEqual(rc, 0)
        self.assertIn("launch options: mode=play script=http://x/y z ticket=(none) year=2016\n", log)

    def test_no_arguments_installs(self):
        rc, out, log = run()
        self.assertEqual(rc, 0)
        self.assertTrue(log.startswith("Quastel bootstrapper 2.3, launch options: mode=install "
                                       "script= ticket=(none) year=\n"), log)
        # Standard output keeps the run's own lines, its header first.
        self.assertTrue(out.startswith("Quastel bootstrapper 2.3 \u2014 native client lane: Windows\n"),
                        out)


if __name__ == "__main__":
    unittest.main()
