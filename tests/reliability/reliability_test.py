"""Reliability of the whole program: the real e2e exe (natively, or the
Windows exe under Wine) against the local setup server with faults switched
on, killed at chosen points, and on full or unwritable folders.

    reliability_test.py CONFIG_JSON   (the e2e build's tests/e2e/e2e-config.json)

Every failing run must say what failed in its status line or log, leave no
temporary archive, staging folder or ".new" behind, and keep the previous
installation usable. Every killed run must be followed by a run that ends
with a working installation and an executable at the bootstrapper's path.
"""
import os
import random
import shutil
import socket
import subprocess
import sys
import time
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import harness  # noqa: E402

CFG = harness.Config(sys.argv.pop(1))
READY = "status: Quastel is ready!"
ENDINGS = ("status: Failed to ", "status: Error: ", READY)
ZIP = harness.ZIP
ASSET = "/QuastelBootstrapper.exe"
play_link = harness.play_link


def closed_port():
    """A loopback port nobody listens on (bound, never listening, so no one
    else takes it while the test runs)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    closed_port.keep.append(s)
    return s.getsockname()[1]


closed_port.keep = []


def add_archive(store, version, files=None, big=False):
    return harness.add_archive(store, CFG, version, files, big)


def wine_temp(world, cache={}):
    """The prefix's temporary folder as a Unix path (what GetTempPathW gives)."""
    if "temp" not in cache:
        r = harness.run_quiet(harness.wine_tool(CFG, "cmd", "/c", "echo %TEMP%"), world.env, check=True)
        r = harness.run_quiet(harness.wine_tool(CFG, "winepath", "-u", r.stdout.strip()), world.env, check=True)
        cache["temp"] = Path(r.stdout.strip())
    return cache["temp"]


class World(harness.World):
    """A harness world plus the temporary folder the program uses and a way
    to restart the setup server with other options."""

    def __init__(self, cfg, name):
        super().__init__(cfg, name)
        if cfg.windows:
            self.temp = wine_temp(self)
        else:
            self.temp = self.dir / "tmp"
            self.env["TMPDIR"] = str(self.temp)
        self.temp.mkdir(parents=True, exist_ok=True)
        for old in self.temp.glob("client-*.zip"):
            old.unlink()
        # Other programs' files named like the program's temporary archives:
        # whatever happens to a run, they stay as they are.
        self.others = {"client-backup.zip": b"another program's backup", "client-2024.zip": b"another program's"}
        for name, data in self.others.items():
            (self.temp / name).write_bytes(data)

    def serve(self, *args):
        if self.server:
            self.server.close()
        self.server = harness.DevServer(self.cfg, self.store, self.cfg.port, args)
        return self.server

    def stop_server(self):
        if self.server:
            self.server.close()
            self.server = None

    def set_version(self, v):
        (self.store / "version").write_text(v + "\r\n")

    def kept(self, version):
        """The download of `version`'s archive kept for the next run, and its
        info file."""
        name = ZIP.lstrip("/") % version + ".partial"
        return self.app_dir / "Downloads" / name, self.app_dir / "Downloads" / (name + ".info")

    def archive_requests(self, version, after=0):
        """The requests for `version`'s archive after the first `after`:
        (range or None, status, body bytes sent)."""
        return [(t["range"], t["status"], t["bytes"]) for t in self.server.transfers(ZIP % version)
                if t["n"] > after]

    def leftovers(self):
        """What a finished or failed run must not leave (a download kept for
        the next run is no leftover)."""
        found = [p.name for p in self.temp.glob("client-*.zip") if p.name not in self.others]
        found += ["%s (another program's, changed)" % name for name, data in self.others.items()
                  if not (self.temp / name).is_file() or (self.temp / name).read_bytes() != data]
        found += [str(p.relative_to(self.app_dir)) for p in self.app_dir.glob("Temporary/*")]
        found += [str(p.relative_to(self.app_dir)) for p in self.app_dir.glob("Versions/*/*.partial")]
        found += [p.name for p in self.exe.parent.glob("*.new")]
        return found

    def run_to_end(self, *args, exe=None, timeout=90):
        """Runs the program until its window shows an outcome; returns the run
        and that status line (the program itself never ends on a failure)."""
        run = self.start(*args, exe=exe)
        line = harness.wait_until(lambda: next((t for t in run.trace() if t.startswith(ENDINGS)), None)
                                  or (run.proc.poll() is not None and "exit %d" % run.proc.returncode),
                                  timeout, lambda: "an outcome of run %d (%s)" % (self.runs, run.state()))
        run.kill()
        return run, line

    def installed(self, version):
        """True when the version's installation is whole."""
        d = self.version_dir(version)
        return ((d / "version.txt").exists() and (d / "version.txt").read_text() == version
                and self.client_exe(version).exists()
                and self.client_exe(version).read_bytes() == self.cfg.standin.read_bytes())


class Base(unittest.TestCase):
    maxDiff = None

    def world(self, name):
        w = World(CFG, name)
        self.addCleanup(w.close)
        return w

    def assert_words(self, text, words, where):
        """Each word (or one of a tuple of words) must be in the text."""
        for word in words:
            alternatives = word if isinstance(word, tuple) else (word,)
            self.assertTrue(any(a.lower() in text.lower() for a in alternatives),
                            "%s: none of %s in %r" % (where, alternatives, text))


CUT_OFF = ("bytes remaining to read", "Failure when receiving data from the peer")


# Faults on the setup server's paths (devserver fault fields), with words the
# user must see. Each is applied to the version text, the bootstrapper asset
# and the client archive; the PlaceLauncher has its own table.
def path_faults():
    p = closed_port()
    return [
        ("503", {"status": 503}, ["503"]),
        ("404", {"status": 404}, ["404"]),
        # The connection closed 3 bytes into the body, and a body shorter
        # than its declared length: both are cut off (libcurl's words for it
        # natively, and as Schannel reports it under Wine).
        ("dropped", {"dropAfter": 3}, [CUT_OFF]),
        # A megabyte more than the body declared: past the end of every
        # body (the sanitizer build's program is over 200 MB), yet a length
        # the disk has room for. The program checks the room for a declared
        # archive first, so a lie of 10 GB ended in "not enough disk space"
        # on a machine with less than that free.
        ("contentLength", {"contentLength": "+%d" % (1 << 20)}, [CUT_OFF]),
        ("badGzip", {"badGzip": True}, ["content unencoding"]),
        ("redirectLoop", {"redirectLoop": True}, ["redirect"]),
        ("refused", {"redirectTo": "https://localhost:%d/x" % p}, ["connect"]),
        ("otherCa", None, ["certificate"]),
        ("wrongHost", None, ["host"]),
    ]


class Faults(Base):
    """One installed world; each row breaks one step and runs the program."""

    def test_faults_keep_the_previous_installation(self):
        w = self.world("faults")
        w.start_server()
        add_archive(w.store, "2.0.0")
        offered = w.exe.read_bytes() + b"\0offered"
        (w.store / "QuastelBootstrapper.exe").write_bytes(offered)
        original = w.exe.read_bytes()
        run, line = w.run_to_end()
        self.assertEqual(line, READY)
        self.assertTrue(w.installed("1.0.0"))
        info = w.server.info
        tls_to = {"otherCa": "https://localhost:%d" % info["otherCaPort"],
                  "wrongHost": "https://localhost:%d" % info["wrongHostPort"]}
        results = []

        def check(name, run, line, expect_line, words):
            log = run.log()
            if not line.startswith(expect_line):
                # The program's own log file says how far a run that ended
                # without a word on its standard output got.
                files = w.log_files()
                self.fail("%s: %s\n%s\nthe newest log file, %s:\n%s" % (
                    name, line, log, files[-1].name if files else "(none)",
                    files[-1].read_text(errors="replace") if files else ""))
            text = line if expect_line != READY else log
            self.assert_words(text, words, name)
            self.assertEqual(w.leftovers(), [], name)
            self.assertTrue(w.installed("1.0.0"), name)
            self.assertEqual(w.exe.read_bytes(), original, name)
            self.assertFalse((w.version_dir("2.0.0") / "Client2016").exists(), name)
            results.append("%-28s %s" % (name, line if expect_line != READY else next(
                (l for l in log.splitlines() if "Bootstrapper update check skipped" in l), "")))

        # Each row a sub-test of its own: a failing row does not hide the
        # rows after it.
        for name, fault, words in path_faults():
            if fault is None:
                fault = {"redirectTo": tls_to[name] + "/x"}
            for step, path, version, bsv, expect_line, prefix in [
                    ("version", "/version", "1.0.0", "2.3", "status: Failed to install client: ",
                     ["failed to get latest version"]),
                    ("bootstrapper", ASSET, "1.0.0", "2.4", READY,
                     ["Bootstrapper update check skipped: "]),
                    ("archive", ZIP % "2.0.0", "2.0.0", "2.3", "status: Failed to install client: ",
                     ["failed to download 2016 client"])]:
                with self.subTest(step=step, fault=name):
                    w.set_version(version)
                    (w.store / "bootstrapperversion").write_text(bsv + "\n")
                    w.server.control("faults", {path: fault})
                    run, line = w.run_to_end()
                    check("%s %s" % (step, name), run, line, expect_line, prefix + words)
        w.server.control("faults", {})

        # The bootstrapper's version text and a damaged archive.
        with self.subTest(step="bootstrapperversion", fault="500"):
            w.set_version("1.0.0")
            (w.store / "bootstrapperversion").write_text("2.4\n")
            w.server.control("faults", {"/bootstrapperversion": {"status": 500}})
            run, line = w.run_to_end()
            check("bootstrapperversion 500", run, line, READY,
                  ["Bootstrapper update check skipped: server returned status: 500"])
        with self.subTest(step="archive", fault="not a zip"):
            (w.store / "bootstrapperversion").write_text("2.3\n")
            w.set_version("2.0.0")
            w.server.control("faults", {ZIP % "2.0.0": {"body": "this is no zip archive"}})
            run, line = w.run_to_end()
            check("archive not a zip", run, line, "status: Failed to install client: ",
                  ["failed to extract 2016 client"])
        w.server.control("faults", {})

        # The setup host itself: down, or serving a certificate of another CA
        # or for another name.
        w.set_version("1.0.0")
        certs = CFG.cert_dir
        for name, args, words in [
                ("version refused", None, ["failed to fetch version", "connect"]),
                ("version otherCa", ["--cert", str(certs / "other-ca-server.pem"), "--key",
                                     str(certs / "leaf.key"), "--ca", str(certs / "other-ca.pem")],
                 ["failed to fetch version", "certificate"]),
                ("version wrongHost", ["--cert", str(certs / "wrong-host-server.pem"), "--key",
                                       str(certs / "leaf.key"), "--ca", str(certs / "ca.pem")],
                 ["failed to fetch version", "host"])]:
            with self.subTest(step="setup host", fault=name):
                if args is None:
                    w.stop_server()
                else:
                    w.serve(*args)
                run, line = w.run_to_end()
                check(name, run, line, "status: Failed to install client: ", words)
        w.serve()

        # The installation still launches, without downloading anything.
        (w.store / "bootstrapperversion").write_text("2.3\n")
        join = "https://localhost:%d/Game/Join.ashx?placeId=1" % w.server.port
        w.server.control("placelauncher", [{"status": 200, "json": {"status": 2, "joinScriptUrl": join}}])
        run = w.start(play_link(w.server.port))
        self.assertEqual(run.wait_exit(60), 0, run.log())
        self.assertIn("Launching client with command:\n", run.log())
        self.assertEqual(w.server.count(ZIP % "1.0.0"), 0)
        print("\n".join(["", "fault rows (%s):" % CFG.platform] + results))

    def test_placelauncher_faults(self):
        w = self.world("placelauncher")
        server = w.start_server()
        run, line = w.run_to_end()
        self.assertEqual(line, READY)
        join = "https://localhost:%d/Game/Join.ashx?placeId=1" % server.port
        server.control("placelauncher", [{"status": 200, "json": {"status": 2, "joinScriptUrl": join}}])
        info = server.info
        base = "https://localhost:%d" % server.port
        rows = [  # name, base URL, fault, words
            ("503", base, {"status": 503}, ["PlaceLauncher returned: 503"]),
            ("403", base, {"status": 403}, ["PlaceLauncher returned: 403"]),
            ("dropped", base, {"dropAfter": 3}, ["invalid PlaceLauncher response"]),
            # A reply whose value is whole is used, whatever length it declared.
            ("contentLength", base, {"contentLength": 100000}, None),
            ("badGzip", base, {"badGzip": True}, ["invalid PlaceLauncher response"]),
            ("redirectLoop", base, {"redirectLoop": True}, ["PlaceLauncher", "redirect"]),
            ("refused", "https://localhost:%d" % closed_port(), None,
             ["PlaceLauncher request failed", "connect"]),
            ("otherCa", "https://localhost:%d" % info["otherCaPort"], None,
             ["PlaceLauncher request failed", "certificate"]),
            ("wrongHost", "https://localhost:%d" % info["wrongHostPort"], None,
             ["PlaceLauncher request failed", "host"]),
        ]
        # Each row has its own path (faults are per path) and its own copy of
        # the program (the trace lies beside the executable), so all run at
        # once: the transport failures each wait out three attempts.
        faults, runs = {}, []
        for name, url, fault, words in rows:
            path = "/Game/PlaceLauncher-%s.ashx" % name
            if fault:
                faults[path] = fault
        server.control("faults", faults)
        for name, url, fault, words in rows:
            path = "/Game/PlaceLauncher-%s.ashx" % name
            exe = w.dir / ("bin-" + name) / w.exe.name
            exe.parent.mkdir()
            shutil.copy2(w.exe, exe)
            runs.append((name, words, w.start(play_link(0, path, base=url), exe=exe)))
        results = []
        for name, words, run in runs:
            if words is None:
                self.assertEqual(run.wait_exit(60), 0, name)
                self.assertIn("Launching client with command:\n", run.log(), name)
                results.append("%-28s %s" % ("placelauncher " + name, "launched"))
                continue
            line = harness.wait_until(
                lambda: next((t for t in run.trace() if t.startswith(ENDINGS)), None), 90,
                lambda: "the outcome of %s (%s)" % (name, run.state()))
            run.kill()
            self.assertTrue(line.startswith("status: Failed to launch: "), "%s: %s" % (name, line))
            self.assert_words(line, words, name)
            self.assertNotIn("Launching client", run.log(), name)
            results.append("%-28s %s" % ("placelauncher " + name, line))
        self.assertTrue(w.installed("1.0.0"))
        self.assertEqual(w.leftovers(), [])
        print("\n".join(["", "PlaceLauncher rows (%s):" % CFG.platform] + results))


class KillPoints(Base):
    """The program killed during the download, the extraction and the
    self-update; the next run must end with a working installation."""

    def kill_when(self, w, pred, what, timeout=60):
        run = w.start()
        try:
            harness.wait_until(lambda: pred() or run.proc.poll() is not None, timeout,
                               lambda: "%s (%s)" % (what, run.state()), step=0.01)
            self.assertIsNone(run.proc.poll(), "the run ended before %s:\n%s" % (what, run.log()))
        finally:
            self.hard_kill(w, run)
        return run

    @staticmethod
    def hard_kill(w, run):
        """SIGKILL natively; under Wine TerminateProcess (taskkill /f), as a
        user's task manager would end it."""
        if CFG.windows and run.proc.poll() is None:
            harness.run_quiet(harness.wine_tool(CFG, "taskkill", "/f", "/im", w.exe.name), w.env)
            try:
                run.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        run.kill()

    def recover(self, w, version, why, kept=None):
        """The next run installs `version`; with `kept` bytes of its archive
        left by the killed run it asks only for the rest (a complete archive
        for its last 64 KiB, to confirm it)."""
        w.server.control("faults", {})
        w.server.control("release")
        before = w.server.count(ZIP % version)
        run, line = w.run_to_end()
        self.assertEqual(line, READY, "%s: the next run\n%s" % (why, run.log()))
        self.assertTrue(w.installed(version), why)
        self.assertEqual(w.leftovers(), [], why)
        self.assertEqual(sorted(p.name for p in (w.app_dir / "Versions").iterdir()), [version], why)
        self.assertFalse((w.app_dir / "Downloads").exists(), why)
        if kept is not None:
            size = (w.store / (ZIP.lstrip("/") % version)).stat().st_size
            first = kept if kept < size else size - min(size, 65536)
            want = [(None, 200, size)] if kept == 0 else [
                ("bytes=%d-%d" % (first, size - 1), 206, size - first)]
            self.assertEqual(w.archive_requests(version, before), want, why)

    def installed_world(self, name):
        """A world whose profile has 1.0.0 installed by a run of its own:
        where every phase below starts."""
        w = self.world(name)
        w.start_server()
        run, line = w.run_to_end()
        self.assertEqual(line, READY, run.log())
        self.assertTrue(w.installed("1.0.0"))
        return w

    @staticmethod
    def whole_download(w):
        """The next update downloads the archive whole: without the installed
        version's manifest there is no delta update to take its place."""
        for manifest in (w.app_dir / "Versions").glob("*/Client2016.manifest"):
            manifest.unlink()

    def test_kill_during_the_download(self):
        # Paused after N bytes of the archive (once they are in the kept
        # file), then killed; the next run continues from there. Each point
        # installs a version of its own over the one before.
        w = self.installed_world("kill-download")
        done = []
        size = add_archive(w.store, "1.1.0").stat().st_size
        previous = "1.0.0"
        for i, n in enumerate([0, 1, 65536, size // 2, size - 1], 1):
            v = "1.1.%d" % i
            add_archive(w.store, v)
            w.set_version(v)
            w.server.control("faults", {ZIP % v: {"pauseAfter": n}})
            self.whole_download(w)
            part, info = w.kept(v)
            self.kill_when(w, lambda: w.server.control("paused?path=" + ZIP % v, method="GET") != "0"
                           and info.exists() and part.exists() and part.stat().st_size == n,
                           "the archive paused after %d bytes" % n)
            self.assertTrue(w.installed(previous), "the previous installation after a kill at byte %d" % n)
            self.recover(w, v, "killed at byte %d of the archive" % n, kept=n)
            previous = v
            done.append("download at byte %d of %d" % (n, size))
        print("\n".join(["", "kill points (%s):" % CFG.platform] + done))

    def test_kill_during_the_extraction(self):
        # Killed once the staging folder exists, and once files are landing
        # in it.
        w = self.installed_world("kill-extract")
        done = []
        for i, (point, pred) in enumerate([
                ("staging folder made", lambda d: d.exists()),
                ("files extracted", lambda d: len(list(d.glob("content/small/*"))) > 20)], 1):
            v = "1.1.%d" % i
            add_archive(w.store, v, big=True)
            w.set_version(v)
            staging = w.version_dir(v) / "Client2016.partial"
            self.whole_download(w)
            self.kill_when(w, lambda: pred(staging), "the extraction (%s)" % point, timeout=120)
            self.assertFalse((w.version_dir(v) / "Client2016").exists(),
                             "the extraction ended before the kill (%s)" % point)
            # The streaming extraction may run while the archive still
            # arrives: the next run continues from what the kill left.
            part, _ = w.kept(v)
            self.recover(w, v, "killed during the extraction (%s)" % point, kept=part.stat().st_size)
            done.append("extraction: " + point)
        print("\n".join(["", "kill points (%s):" % CFG.platform] + done))

    def test_kill_during_the_self_update(self):
        # Paused in the download of the new executable, then killed.
        w = self.installed_world("kill-update")
        done = []
        original = w.exe.read_bytes()
        offered = original + b"\0offered"
        (w.store / "QuastelBootstrapper.exe").write_bytes(offered)
        new = w.exe.with_name(w.exe.name + ".new")
        for n in [0, len(offered) // 2, len(offered) - 1]:
            (w.store / "bootstrapperversion").write_text("2.4\n")
            w.server.control("faults", {ASSET: {"pauseAfter": n}})
            self.kill_when(w, lambda: w.server.control("paused?path=" + ASSET, method="GET") != "0"
                           and new.exists(), "the update paused after %d bytes" % n)
            self.assertEqual(w.exe.read_bytes(), original)
            self.assertTrue(new.exists())
            # The stale ".new" is taken over and replaced by the next update.
            w.server.control("faults", {})
            w.server.control("release")
            run, line = w.run_to_end()
            self.assertEqual(line, READY, run.log())
            self.assertIn("Bootstrapper updated to 2.4\n", run.log())
            self.assertEqual(w.exe.read_bytes(), offered)
            self.assertFalse(new.exists())
            # The next point starts from the original executable again.
            w.exe.write_bytes(original)
            done.append("self-update at byte %d of %d" % (n, len(offered)))
        print("\n".join(["", "kill points (%s):" % CFG.platform] + done))

    def test_kill_during_the_delta(self):
        # An update that fetches its changed files by ranges and moves the
        # rest from the installed version (its client does not run). Killed
        # while it fetches, nothing of the installed version has been
        # touched. Killed in its renames (the e2e build pauses there, as
        # QUASTEL_TEST_DELTA_STEP asks), the next run finishes the update
        # from the journal without downloading anything again; killed while
        # it moved the files back after a refused rename, the next run puts
        # the installed version back whole, here with the server gone back
        # to it.
        w = self.world("kill-delta")
        w.start_server()
        rng = random.Random(22)
        bulk = rng.randbytes(4 << 20)  # the same in every version

        def files():
            return {"content/bulk.bin": bulk, "content/changes.bin": rng.randbytes(1 << 20)}

        add_archive(w.store, "1.0.0", files(), big=True)
        run, line = w.run_to_end(timeout=180)
        self.assertEqual(line, READY, run.log())
        done = []
        previous = "1.0.0"
        paused = w.dir / "paused"
        shown = "Z:" + str(paused).replace("/", "\\") if CFG.windows else str(paused)
        for i, (point, step) in enumerate([
                ("fetching", None),
                ("at the first move", "pause move 0"),
                ("half-way through the moves", "pause move 750"),
                ("before the placement", "pause place 0"),
                ("moving back after a refused rename", "refuse move 750")], 1):
            v = "1.1.%d" % i
            add_archive(w.store, v, files(), big=True)
            w.set_version(v)
            staging = w.version_dir(v) / "Client2016.partial"
            journal = w.version_dir(v) / "Client2016.partial.journal"
            sample = w.version_dir(previous) / "Client2016" / "content" / "small" / "0042.txt"
            if step is None:
                # Slow replies: the changed file's 1 MiB takes seconds.
                w.server.control("faults", {ZIP % v: {"trickle": [16384, 100]}})
                self.kill_when(w, lambda: staging.exists() and any(w.temp.glob("client-*.zip")),
                               "the delta (%s)" % point, timeout=120)
                self.assertTrue(w.installed(previous), "the old version after a kill while fetching")
                self.assertTrue(sample.exists())
                self.recover(w, v, "killed during the delta (%s)" % point)
            else:
                if paused.exists():
                    paused.unlink()
                w.env["QUASTEL_TEST_DELTA_STEP"] = "%s %s" % (step, shown)
                try:
                    self.kill_when(w, paused.exists, "the delta's renames (%s)" % point, timeout=120)
                finally:
                    del w.env["QUASTEL_TEST_DELTA_STEP"]
                self.assertTrue(journal.exists(), point)
                self.assertFalse(w.installed(previous), "the old version set aside (%s)" % point)
                before = w.server.count(ZIP % v)
                if step.startswith("refuse"):
                    w.set_version(previous)
                    old_before = w.server.count(ZIP % previous)
                    run, line = w.run_to_end()
                    self.assertEqual(line, READY, run.log())
                    self.assertIn("All clients already installed and valid", run.log())
                    self.assertTrue(w.installed(previous), point)
                    self.assertEqual(sample.read_text(), "file 42\n" * 20)
                    self.assertEqual(w.archive_requests(previous, old_before), [], point)
                    self.assertEqual(w.leftovers(), [], point)
                    self.assertFalse(journal.exists())
                    # And the update once more, a delta again.
                    w.set_version(v)
                    self.recover(w, v, "after the undone delta (%s)" % point)
                else:
                    self.recover(w, v, "killed in the delta's renames (%s)" % point)
                    self.assertEqual(w.archive_requests(v, before), [], "downloaded again (%s)" % point)
            logs = sorted((w.app_dir / "Logs").glob("Quastel-*.log"), key=lambda p: p.stat().st_mtime)
            text = "".join(p.read_text(errors="replace") for p in logs[-2:])
            self.assertIn("Delta update of the 2016 client from " if step is None or step.startswith("refuse")
                          else "Finished the delta update of the 2016 client from %s to %s" % (previous, v),
                          text, point)
            self.assertFalse(journal.exists())
            previous = v
            done.append("delta: " + point)
        print("\n".join(["", "kill points (%s):" % CFG.platform] + done))

    def test_stale_new_file_without_an_update(self):
        # A killed update's ".new" while no update is offered: the
        # executable runs and stays as it is.
        w = self.installed_world("kill-stale")
        original = w.exe.read_bytes()
        new = w.exe.with_name(w.exe.name + ".new")
        new.write_bytes(b"partial")
        run, line = w.run_to_end()
        self.assertEqual(line, READY, run.log())
        self.assertEqual(w.exe.read_bytes(), original)


def mount_tmpfs(path, options):
    path.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)],
                       capture_output=True, text=True)
    return r.returncode == 0


class Together(Base):
    """Runs side by side in one profile, and a run while an old client runs."""

    def copies(self, w, n):
        """`n` copies of the program, each in a folder of its own (so each has
        its own window trace), started together as a double click would."""
        exes = []
        for i in range(n):
            d = w.dir / ("copy%d" % i)
            d.mkdir()
            shutil.copy2(w.exe, d / w.exe.name)
            exes.append(d / w.exe.name)
        return exes

    def pause_archive(self, w, version="1.0.0"):
        size = (w.store / (ZIP.lstrip("/") % version)).stat().st_size
        w.server.control("faults", {ZIP % version: {"pauseAfter": size // 2}})

    def paused(self, w, times=1, version="1.0.0"):
        """The archive's download has been paused `times` times so far."""
        return int(w.server.control("paused?path=" + ZIP % version, method="GET") or 0) >= times

    def test_three_starts_at_once(self):
        w = self.world("three")
        w.start_server()
        rng = random.Random(14)
        files = {"content/many/%03d/%03d.dat" % (i % 17, i): bytes(rng.getrandbits(8) for _ in range(900 + i))
                 for i in range(300)}
        add_archive(w.store, "1.0.0", files)
        runs = [w.start(exe=exe) for exe in self.copies(w, 3)]
        try:
            for run in runs:
                run.wait_trace(READY, 180)
        finally:
            for run in runs:
                run.kill()
        logs = [run.log() for run in runs]
        self.assertEqual(sum("Downloading latest client files..." in log for log in logs), 1, logs)
        self.assertEqual(sum("All clients already installed and valid" in log for log in logs), 2, logs)
        self.assertEqual(w.server.count(ZIP % "1.0.0"), 1)
        # The tree is the archive's, byte for byte, and nothing else.
        client = w.version_dir("1.0.0") / "Client2016"
        with zipfile.ZipFile(w.store / (ZIP.lstrip("/") % "1.0.0")) as z:
            names = [n for n in z.namelist() if not n.endswith("/")]
            for name in names:
                self.assertEqual((client / name).read_bytes(), z.read(name), name)
        on_disk = sorted(str(p.relative_to(client)).replace("\\", "/")
                         for p in client.rglob("*") if p.is_file())
        self.assertEqual(on_disk, sorted(names))
        self.assertEqual(w.leftovers(), [])

    def test_a_second_run_waits_and_stale_archives_go(self):
        """A run killed mid-download leaves its archive; the next run
        continues it and holds it (while a temporary archive an older
        program left goes), and a third run, waiting for it with the sliding
        block, leaves that one alone and then finds the work done."""
        w = self.world("sweep")
        w.start_server()
        first, second, third = self.copies(w, 3)
        self.pause_archive(w)
        size = (w.store / (ZIP.lstrip("/") % "1.0.0")).stat().st_size
        part, _ = w.kept("1.0.0")
        killed = w.start(exe=first)
        try:
            # Killed once what the server sent is in the kept file.
            harness.wait_until(lambda: self.paused(w) and part.exists() and part.stat().st_size == size // 2,
                               60, "the paused download")
        finally:
            KillPoints.hard_kill(w, killed)
        # A killed run's temporary archive, recorded as the program records
        # it, and another program's file named like one, never recorded.
        stale = w.temp / "client-12345.zip"
        stale.write_bytes(b"a killed run's archive")
        (w.app_dir / "Temporary").mkdir(parents=True, exist_ok=True)
        (w.app_dir / "Temporary" / stale.name).write_bytes(b"")
        other = w.temp / "client-12346.zip"
        other.write_bytes(b"another program's file")

        w.server.control("release")
        w.server.control("faults", {ZIP % "1.0.0": {"pauseAfter": 1000}})
        holder = w.start(exe=second)
        waiter = None
        try:
            harness.wait_until(lambda: self.paused(w, 2), 60, "the second paused download")
            self.assertFalse(stale.exists(), "the killed run's archive is still there")
            self.assertEqual(other.read_bytes(), b"another program's file")
            waiter = w.start(exe=third)
            waiting = "status: Waiting for another installation to finish..."
            waiter.wait_trace(waiting)
            self.assertTrue(part.exists(), "a held archive was removed")
            # Nothing has let the waiter go yet: the holder is paused, and
            # the waiting report (whose own stop would come before its status
            # line) left the block sliding.
            self.assertTrue(holder.proc.poll() is None and self.paused(w, 2))
            self.assertNotIn("animation: stop", waiter.trace())
            w.server.control("faults", {})
            w.server.control("release")
            holder.wait_trace(READY, 120)
            waiter.wait_trace(READY, 120)
        finally:
            holder.kill()
            if waiter:
                waiter.kill()
        # All the while it waited, until the holder had finished and the
        # waiter found the work done, its block kept sliding: the one stop
        # is the one of the report after the wait (a report's stop comes
        # just before its status line).
        trace = waiter.trace()
        done = "status: Client is up to date"
        self.assertIn(waiting, trace)
        self.assertIn(done, trace)
        during = trace[trace.index(waiting):trace.index(done)]
        self.assertEqual([t for t in trace[:trace.index(done)] if t.startswith("animation")],
                         ["animation: start", "animation: stop"], trace)
        self.assertEqual(during[-1], "animation: stop", trace)
        self.assertEqual([t for t in during[1:-1] if not t.startswith("progress: 0.0")], [], trace)
        self.assertIn("All clients already installed and valid", waiter.log())
        self.assertTrue(w.installed("1.0.0"))
        self.assertEqual(other.read_bytes(), b"another program's file")
        other.unlink()
        self.assertEqual(w.leftovers(), [])
        # The second run went on from the killed run's bytes.
        self.assertEqual([r[0][:6] for r in w.archive_requests("1.0.0", 1)], ["bytes="])

    def test_cancel_during_a_download(self):
        """Cancel keeps what arrived (and nothing of the extraction); the
        next start fetches only the rest."""
        w = self.world("cancel")
        w.start_server()
        self.pause_archive(w)
        size = (w.store / (ZIP.lstrip("/") % "1.0.0")).stat().st_size
        part, info = w.kept("1.0.0")
        run = w.start()
        harness.wait_until(lambda: self.paused(w) and part.exists() and part.stat().st_size == size // 2,
                           60, "the paused download")
        run.click_button()
        self.assertEqual(run.wait_exit(30), 0)
        w.server.control("faults", {})
        w.server.control("release")
        self.assertEqual(w.leftovers(), [])
        self.assertEqual(part.stat().st_size, size // 2)
        self.assertTrue(info.exists())
        run, line = w.run_to_end()
        self.assertEqual(line, READY, run.log())
        self.assertTrue(w.installed("1.0.0"))
        self.assertEqual(w.archive_requests("1.0.0", 1),
                         [("bytes=%d-%d" % (size // 2, size - 1), 206, size - size // 2)])
        self.assertFalse((w.app_dir / "Downloads").exists())

    def test_cancel_during_the_delta_moves(self):
        """Cancel while a delta update moves the installed version's files
        (paused there by the e2e build's QUASTEL_TEST_DELTA_STEP): the end of
        the process moves them back and puts the version file back before
        the staging folder goes, so the installed version is whole."""
        w = self.world("cancel-delta")
        w.start_server()
        add_archive(w.store, "1.0.0", big=True)
        run, line = w.run_to_end(timeout=180)
        self.assertEqual(line, READY, run.log())
        add_archive(w.store, "1.1.0", big=True)
        w.set_version("1.1.0")
        paused = w.dir / "paused"
        shown = "Z:" + str(paused).replace("/", "\\") if CFG.windows else str(paused)
        w.env["QUASTEL_TEST_DELTA_STEP"] = "pause move 750 %s" % shown
        try:
            run = w.start()
            harness.wait_until(paused.exists, 120, lambda: "the delta's moves (%s)" % run.state())
        finally:
            del w.env["QUASTEL_TEST_DELTA_STEP"]
        self.assertFalse(w.installed("1.0.0"), "the version file is set aside while it moves")
        run.click_button()
        self.assertEqual(run.wait_exit(30), 0)
        self.assertTrue(w.installed("1.0.0"))
        client = w.version_dir("1.0.0") / "Client2016"
        with zipfile.ZipFile(w.store / (ZIP.lstrip("/") % "1.0.0")) as z:
            for name in z.namelist():
                if not name.endswith("/"):
                    self.assertEqual((client / name).read_bytes(), z.read(name), name)
        self.assertEqual(w.leftovers(), [])
        self.assertFalse((w.version_dir("1.1.0") / "Client2016.partial.journal").exists())
        run, line = w.run_to_end()
        self.assertEqual(line, READY, run.log())
        self.assertTrue(w.installed("1.1.0"))
        self.assertIn("Delta update of the 2016 client from 1.0.0: ",
                      "".join(f.read_text(errors="replace") for f in w.log_files()))

    def start_client(self, w, version):
        """The installed client of `version`, started as the launch would and
        kept running."""
        exe = w.client_exe(version)
        env = dict(w.env, QUASTEL_STANDIN_LINGER_MS="120000")
        out = open(w.dir / "client.out", "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen(w.command(exe), env=env, cwd=exe.parent, stdout=out,
                                stderr=subprocess.STDOUT)
        record = exe.parent / "standin-record.json"
        harness.wait_until(lambda: record.exists() and record.stat().st_size > 0, 60, "the client")
        return proc

    def stop_client(self, w, proc):
        if CFG.windows:
            harness.run_quiet(harness.wine_tool(CFG, "taskkill", "/f", "/im", "QuastelPlayerWin.exe"), w.env)
        proc.kill()
        proc.wait(30)

    def test_old_version_kept_while_its_client_runs(self):
        w = self.world("inuse")
        w.start_server()
        run, line = w.run_to_end()
        self.assertEqual(line, READY)
        client = self.start_client(w, "1.0.0")
        try:
            harness.make_store(w.store, CFG, version="1.1.0")
            run, line = w.run_to_end()
            self.assertEqual(line, READY, run.log())
            self.assertTrue(w.installed("1.1.0"))
            # The old folder is whole: not a file of it is gone.
            self.assertTrue(w.installed("1.0.0"))
            self.assertTrue((w.version_dir("1.0.0") / "Client2016" / "content" / "textures" /
                             "readme.txt").exists())
            self.assertNotIn("Removing old version: 1.0.0", run.log())
            logs = "".join(f.read_text(encoding="utf-8") for f in w.log_files())
            self.assertIn("Keeping old version 1.0.0: its client is running", logs)
        finally:
            self.stop_client(w, client)
        # Once the client has gone, the next run removes it.
        run, line = w.run_to_end()
        self.assertEqual(line, READY, run.log())
        self.assertIn("All clients already installed and valid\nRemoving old version: 1.0.0\n", run.log())
        self.assertFalse(w.version_dir("1.0.0").exists())
        self.assertTrue(w.installed("1.1.0"))


def unmount(path):
    if subprocess.run(["mountpoint", "-q", str(path)]).returncode != 0:
        return
    for _ in range(50):
        if subprocess.run(["umount", str(path)], capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    subprocess.run(["umount", "-l", str(path)], capture_output=True)


class Disks(Base):
    """A full disk and an unwritable app folder: a clear error, nothing half
    installed."""

    def setUp(self):
        probe = Path(os.environ.get("TMPDIR", "/tmp")) / ("quastel-mount-probe-%d" % os.getpid())
        if not mount_tmpfs(probe, "size=64k"):
            shutil.rmtree(probe, ignore_errors=True)
            self.skipTest("mounting a tmpfs is not permitted here")
        unmount(probe)
        probe.rmdir()

    def mounted(self, path, options):
        if path.exists() and not any(path.iterdir()):
            path.rmdir()
        self.assertTrue(mount_tmpfs(path, options), "mount %s at %s" % (options, path))
        self.addCleanup(unmount, path)

    def check_failed(self, w, line, words, name, run=None):
        self.assertTrue(line.startswith(("status: Failed to install client: ", "status: Error: ")),
                        "%s: %s\n%s" % (name, line, run.state(None) if run else ""))
        self.assert_words(line, words, name)
        if CFG.windows:  # paths in Windows' own form
            self.assertNotIn("/", line, name)
        self.assertEqual(w.leftovers(), [], name)
        self.assertFalse(w.client_exe().exists(), name)
        self.assertFalse((w.version_dir() / "Client2016").exists(), name)
        print("%-28s %s" % (name, line))

    def test_full_and_unwritable(self):
        w = self.world("disks")
        w.start_server()
        print("\ndisk rows (%s):" % CFG.platform)

        # The app folder on a small disk: the archive's files do not fit, which
        # the free-space check finds before the rest is written.
        add_archive(w.store, "1.0.0", files={"content/large.bin": b"\x07" * (6 << 20)})
        self.mounted(w.app_dir, "size=2m")
        run, line = w.run_to_end()
        self.check_failed(w, line, ["Failed to install client: not enough disk space to install the 2016 "
                                    "client: need ", " MB free"], "app folder full")
        run.kill()
        unmount(w.app_dir)

        # The app folder on a small disk that the archive itself does not
        # fit: the download stops at once.
        add_archive(w.store, "1.0.0", files={"content/noise.bin": random.randbytes(3 << 20)})
        self.mounted(w.app_dir, "size=1m")
        run, line = w.run_to_end()
        self.check_failed(w, line, ["Failed to install client: not enough disk space to install the 2016 "
                                    "client: need ", " MB free"], "app folder too small for the archive")
        unmount(w.app_dir)

        # The temporary folder on a small disk: the archive is downloaded
        # into the app folder, so it installs all the same.
        self.mounted(w.temp, "size=1m")
        run, line = w.run_to_end()
        self.assertEqual(line, READY, run.log())
        self.assertTrue(w.client_exe().exists())
        print("%-28s %s" % ("temporary folder full", line))
        unmount(w.temp)

        # A read-only app folder, and a file where the app folder should be.
        shutil.rmtree(w.app_dir, ignore_errors=True)
        self.mounted(w.app_dir, "ro,size=1m")
        run, line = w.run_to_end()
        self.check_failed(w, line, ["Versions"], "app folder read-only", run)
        unmount(w.app_dir)
        shutil.rmtree(w.app_dir, ignore_errors=True)
        w.app_dir.write_text("a file, not a folder")
        run, line = w.run_to_end()
        self.check_failed(w, line, ["Quastel"], "app folder is a file")
        w.app_dir.unlink()

        # With room again, the same store installs.
        run, line = w.run_to_end()
        self.assertEqual(line, READY, run.log())
        self.assertTrue(w.installed("1.0.0"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
