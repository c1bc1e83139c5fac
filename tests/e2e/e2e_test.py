"""The whole program, end to end: the real exe (natively under Xvfb, or the
Windows exe under Wine + Xvfb), the local HTTPS setup server and its
PlaceLauncher, and the stand-in client as the game client.

    e2e_test.py CONFIG_JSON   (written by the build: tests/e2e/e2e-config.json)
"""
import json
import os
import shutil
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

CFG = harness.Config(sys.argv.pop(1))
SHOTS = Path(os.environ.get("QUASTEL_E2E_SHOTS", CFG.exe.parent.parent / "shots"))
SHOTS.mkdir(parents=True, exist_ok=True)
TICKET = harness.TICKET
play_link = harness.play_link


HEADER = "Quastel bootstrapper 2.3 \u2014 native client lane: Windows\n"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class EndToEnd(unittest.TestCase):
    def world(self, name, display=None):
        w = harness.World(CFG, name, display)
        self.addCleanup(w.close)
        return w

    def log_file(self, w, before=()):
        """The one log file a run added to the app directory, its lines
        without their time stamps (each line has one)."""
        new = [p for p in w.log_files() if p not in before]
        self.assertEqual(len(new), 1, new)
        lines = new[0].read_text(encoding="utf-8").splitlines()
        for line in lines:
            self.assertRegex(line, "^" + STAMP)
        return [line[20:] for line in lines]

    def assert_header_first(self, run):
        self.assertTrue(run.stdout().startswith(HEADER), run.stdout()[:200])

    def finish(self, run):
        """Taps the window's button (Finish in the ready state) and expects the
        program to end with status 0."""
        run.click_button()
        self.assertEqual(run.wait_exit(30), 0)

    def test_install_up_to_date_and_repair(self):
        w = self.world("install")
        server = w.start_server()
        zip_path = "/1.0.0-2016Client-Windows.zip"

        # First run: the client is installed, the link handler registered.
        run = w.start()
        run.wait_trace("status: Quastel is ready!")
        run.screenshot(SHOTS / ("%s-install-ready.png" % CFG.platform))
        self.finish(run)
        log = run.log()
        self.assert_header_first(run)
        lines = self.log_file(w)
        self.assertEqual(lines[0], "Quastel bootstrapper 2.3, launch options: mode=install "
                                   "script= ticket=(none) year=")
        for line in [HEADER.strip(), "Latest client version: 1.0.0", "Status: Installation complete!",
                     "Successfully registered protocol handler", "Status: Quastel is ready!"]:
            self.assertIn(line, lines)
        self.assertTrue([l for l in lines if l.startswith("Window shown: software renderer, ")],
                        lines)
        self.assertNotIn("Launch options", run.stdout())
        for line in ["Quastel bootstrapper 2.3 \u2014 native client lane: Windows\n",
                     "Latest client version: 1.0.0\n", "Downloading latest client files...\n",
                     "Successfully registered protocol handler\n"]:
            self.assertIn(line, log)
        self.assertNotIn("Bootstrapper update", log)
        self.assertEqual((w.version_dir() / "version.txt").read_text(), "1.0.0")
        self.assertEqual(w.client_exe().read_bytes(), CFG.standin.read_bytes())
        self.assertTrue((w.version_dir() / "Client2016" / "content" / "textures" / "readme.txt").exists())
        self.assertEqual(server.count(zip_path), 1)
        trace = run.trace()
        self.assertIn("status: Installation complete!", trace)
        self.assertEqual(trace[-2:], ["bar: hidden", "button: Finish"])
        self.assertTrue((w.app_dir / ("Quastel.exe")).exists())
        if CFG.windows:
            q = w.reg("query", r"HKCU\Software\Classes\quastel-player\shell\open\command", "/ve")
            self.assertIn('Quastel\\Quastel.exe" "%1"', q.stdout)
        else:
            desktop = (w.dir / "data" / "applications" / "quastel-player.desktop").read_text()
            self.assertIn("x-scheme-handler/quastel-player", desktop)

        # Second run: nothing to do, nothing downloaded.
        run = w.start()
        run.wait_trace("status: Quastel is ready!")
        self.finish(run)
        self.assertIn("All clients already installed and valid\n", run.log())
        self.assertIn("status: Client is up to date", run.trace())
        self.assertEqual(server.count(zip_path), 1)

        # The client executable deleted by hand: the next run clears the
        # version folder (keeping launcher and bootstrapper files) and repairs it.
        w.client_exe().unlink()
        (w.version_dir() / "MyLauncher.cfg").write_text("kept")
        (w.version_dir() / "notes.txt").write_text("removed")
        run = w.start()
        run.wait_trace("status: Quastel is ready!")
        self.finish(run)
        self.assertIn("Downloading latest client files...\n", run.log())
        self.assertEqual(server.count(zip_path), 2)
        self.assertEqual(w.client_exe().read_bytes(), CFG.standin.read_bytes())
        self.assertTrue((w.version_dir() / "MyLauncher.cfg").exists())
        self.assertFalse((w.version_dir() / "notes.txt").exists())

    def test_play_from_link(self):
        w = self.world("play")
        server = w.start_server()
        join = "https://localhost:%d/Game/Join.ashx?placeId=1818&server=a%%20b" % server.port
        server.control("placelauncher", [{"status": 200, "json": {"status": 1}},
                                         {"status": 200, "json": {"status": 2, "joinScriptUrl": join}}])
        run = w.start(play_link(server.port))
        run.wait_trace("status: Waiting for the game server to start... (1)")
        run.screenshot(SHOTS / ("%s-play-waiting.png" % CFG.platform))
        run.wait_log("Launching client with command:\n")
        launched = time.monotonic()
        self.assertEqual(run.wait_exit(60), 0)
        closed_after = time.monotonic() - launched
        self.assertGreater(closed_after, 3.5)
        self.assertLess(closed_after, 15)
        self.assertEqual(run.trace()[-1], "window: close")

        log = run.log()
        self.assertIn("Join script: %s\n" % join, log)
        self.assertIn("Launching client with command:\n%s --url %s\n" % (w.shown_path(w.client_exe()), join), log)
        self.assertNotIn(TICKET, log)
        self.assert_header_first(run)
        lines = self.log_file(w)
        script = "https://localhost:%d/Game/PlaceLauncher.ashx?placeId=1818" % server.port
        self.assertEqual(lines[0], "Quastel bootstrapper 2.3, launch options: mode=play script=%s "
                                   "ticket=(given) year=2016" % script)
        for line in ["Join script: " + join, "Status: Waiting for the game server to start... (1)",
                     "Launching client with command:", "%s --url %s" % (w.shown_path(w.client_exe()), join)]:
            self.assertIn(line, lines)
        self.assertNotIn(TICKET, "\n".join(lines))
        self.assertEqual(server.count("/Game/PlaceLauncher.ashx"), 2)

        record_path = w.client_exe().parent / "standin-record.json"
        record = json.loads(harness.wait_until(
            lambda: record_path.exists() and record_path.read_text(), 20,
            lambda: "the client's record (%s)" % ", ".join(p.name for p in record_path.parent.iterdir())))
        self.assertEqual(record["args"], ["--url", join])
        self.assertEqual(Path(record["cwd"].replace("\\", "/")).name, "Client2016")
        self.assertNotIn(TICKET, json.dumps(record))
        logs = sorted(w.app_dir.glob("client-*.log"))
        self.assertEqual(len(logs), 1)
        text = harness.wait_until(lambda: "standard error" in logs[0].read_text() and
                                  logs[0].read_text(), 20,
                                  lambda: "the client's log (it reads: %r)" % logs[0].read_text())
        self.assertIn("standin-client: a line on standard output", text)

    @unittest.skipUnless(CFG.windows, "a Windows program's DLL search")
    def test_planted_dlls_are_never_loaded(self):
        # DLLs dropped beside the exe (a Downloads folder) under the names of
        # the system DLLs the program imports or GLFW and libcurl load by
        # name that are not KnownDLLs on Windows, with Wine told to prefer
        # such a DLL to its own. (Wine has no KnownDLLs at all: its own
        # shell32 imports shcore, a KnownDLL on Windows, and takes a planted
        # one before the program runs, so that name is not planted here.)
        w = self.world("dlls")
        w.start_server()
        names = ["bcrypt", "crypt32", "opengl32", "secur32", "dwmapi", "dinput8", "xinput1_4",
                 "xinput1_3", "xinput9_1_0"]
        for n in names:
            shutil.copy(CFG.marker_dll, w.bin / (n + ".dll"))
        w.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;%s=n,b" % ",".join(names)
        planted = lambda: sorted(p.name for p in w.bin.glob("*.loaded"))
        # The setting works: a program without the DLL policy takes the
        # planted DLL, the same program with it takes the system's.
        probe = w.bin / "dll_probe.exe"
        shutil.copy(CFG.dll_probe, probe)
        r = harness.run_quiet(w.command(probe, "dwmapi.dll"), w.env)
        self.assertEqual(planted(), ["dwmapi.dll.loaded"], r.stdout + r.stderr)
        (w.bin / "dwmapi.dll.loaded").unlink()
        r = harness.run_quiet(w.command(probe, "--restricted", "dwmapi.dll", "bcrypt.dll"), w.env)
        self.assertIn("dwmapi.dll loaded", r.stdout.replace("\r\n", "\n"),
                      "the probe's status %d, its output %r and errors %r" % (r.returncode, r.stdout, r.stderr))
        self.assertEqual(planted(), [])

        # The program installs over TLS, draws its window and registers
        # itself without ever loading one of them.
        run = w.start()
        run.wait_trace("status: Quastel is ready!")
        self.finish(run)
        self.assertIn("Successfully registered protocol handler\n", run.log())
        self.assertEqual(planted(), [])

    @unittest.skipUnless(CFG.windows, "the Windows version")
    def test_the_prefix_reports_windows_10(self):
        # A new Wine prefix reports Windows 7; the harness's reports 10, so
        # the Windows 10 paths of the program and its libraries are the ones
        # tested. The probe carries the program's manifest: it sees what the
        # program sees.
        w = self.world("winver")
        r = harness.run_quiet(w.command(CFG.version_probe), w.env, check=True)
        lines = r.stdout.replace("\r\n", "\n").splitlines()
        self.assertRegex(lines[0], r"^GetVersionExW 10\.0\.\d+$", lines)
        self.assertRegex(lines[1], r"^RtlGetVersion 10\.0\.\d+$", lines)
        self.assertEqual(lines[2], "Windows 10 or later: yes", lines)

    def test_setup_server_down(self):
        w = self.world("down")   # no server listens on the build's port
        run = w.start()
        trace_line = harness.wait_until(
            lambda: next((t for t in run.trace() if t.startswith("status: Failed to install client: ")), None),
            60, lambda: "the failure in the window (%s)" % run.state())
        self.assertIn("failed to get latest version: failed to fetch version: Get \"https://localhost:%d/version\""
                      % CFG.port, trace_line)
        self.assertIn("Bootstrapper update check skipped: failed to fetch bootstrapper version: ", run.log())
        run.screenshot(SHOTS / ("%s-server-down.png" % CFG.platform))
        self.assertNotIn("button: Finish", run.trace())
        # The button still reads Cancel and ends the program.
        run.click_button()
        self.assertEqual(run.wait_exit(30), 0)
        self.assertFalse((w.app_dir / "Versions" / "1.0.0").exists())

    def test_newer_bootstrapper_replaces_the_executable(self):
        w = self.world("update")
        original = w.exe.read_bytes()
        offered = original + b"\0offered by the setup server"
        w.start_server(bootstrapper_version="2.4", bootstrapper=offered)
        run = w.start()
        run.wait_trace("status: Quastel is ready!")
        self.finish(run)
        log = run.log()
        self.assertIn("Bootstrapper update available: 2.3 -> 2.4\n", log)
        self.assertIn("Bootstrapper updated to 2.4\n", log)
        self.assertEqual(w.exe.read_bytes(), offered)
        old = w.exe.with_name(w.exe.name + ".old")
        self.assertEqual(old.read_bytes(), original)
        self.assertFalse(w.exe.with_name(w.exe.name + ".new").exists())
        # The registration copied the new executable.
        self.assertEqual((w.app_dir / "Quastel.exe").read_bytes(), offered)

    def test_window_needs_no_opengl(self):
        """A display without OpenGL shows the same window as one with it (the
        program draws its window itself), and the install completes."""
        shots = {}
        for name, args in (("gl", ()), ("nogl", ("-extension", "GLX"))):
            display = harness.Display(args)
            self.addCleanup(display.close)
            with self.subTest(display=name), harness.World(CFG, name, display) as w:
                w.start_server()
                run = w.start()
                run.wait_trace("status: Quastel is ready!")
                shot = SHOTS / ("%s-ready-%s.png" % (CFG.platform, name))
                shots[name] = harness.Shot(run.ready_shot(shot))
                self.finish(run)
                self.assertEqual(w.client_exe().read_bytes(), CFG.standin.read_bytes())
                self.assertTrue([l for l in self.log_file(w)
                                 if l.startswith("Window shown: software renderer, ")])
        a, b = shots["gl"], shots["nogl"]
        self.assertEqual((a.w, a.h), (b.w, b.h))
        differ = [(x, y) for y in range(a.h) for x in range(a.w) if a.px(x, y) != b.px(x, y)]
        self.assertEqual(differ, [])

    @unittest.skipIf(CFG.windows, "Windows draws the window on every display Wine can make")
    def test_no_window_still_installs(self):
        """A display whose pixels the window cannot take (16 bits deep): no
        window opens, the run does its job all the same and the program ends
        by itself."""
        display = harness.Display(depth=16)
        self.addCleanup(display.close)
        w = self.world("nowindow", display)
        w.start_server()
        run = w.start()
        self.assertEqual(run.wait_exit(60), 0)
        self.assertIn("status: Quastel is ready!", run.trace())
        self.assertEqual(w.client_exe().read_bytes(), CFG.standin.read_bytes())
        self.assert_header_first(run)
        lines = self.log_file(w)
        why = [l for l in lines if l.startswith("The window could not open: ")]
        self.assertEqual(len(why), 1, lines)
        self.assertIn("not 24-bit TrueColor (depth 16)", why[0])
        self.assertIn("the run goes on without it", why[0])
        self.assertIn("Successfully registered protocol handler", lines)

    def test_implausible_update_replaces_nothing(self):
        # An empty body, an error page with status 200, the other
        # platform's program and the program cut short behind a length that
        # agrees: the check is skipped, the executable and its registered
        # copy stay the working program.
        w = self.world("bad-update")
        original = w.exe.read_bytes()
        pe = b"MZ" + b"\0" * 0x3A + b"\x80\0\0\0" + b"\0" * 0x40 + b"PE\0\0" + b"\0" * 4000
        elf = b"\x7fELF\x02\x01\x01" + b"\0" * 4000
        other, kind = (elf, "a Windows executable") if CFG.windows else (pe, "a Linux executable")
        w.start_server(bootstrapper_version="2.4", bootstrapper=b"")
        for body, reason in [(b"", "the downloaded update is empty"),
                             (b"<html><body>502 Bad Gateway</body></html>\n",
                              "the downloaded update is not " + kind),
                             (other, "the downloaded update is not " + kind),
                             (original[:len(original) // 2], "the downloaded update is cut short: it has %d bytes, "
                              "its headers place " % (len(original) // 2))]:
            (w.store / "QuastelBootstrapper.exe").write_bytes(body)
            run = w.start()
            run.wait_trace("status: Quastel is ready!")
            self.finish(run)
            self.assertIn("Bootstrapper update check skipped: %s" % reason, run.log())
            self.assertEqual(w.exe.read_bytes(), original)
            self.assertFalse(w.exe.with_name(w.exe.name + ".new").exists())
            self.assertFalse(w.exe.with_name(w.exe.name + ".old").exists())
            self.assertEqual((w.app_dir / "Quastel.exe").read_bytes(), original)

    @unittest.skipUnless(CFG.windows, "the desktop's dispatch of links is Windows'")
    def test_link_dispatched_to_the_registered_copy(self):
        w = self.world("dispatch")
        server = w.start_server()
        join = "https://localhost:%d/Game/Join.ashx?placeId=7" % server.port
        server.control("placelauncher", [{"status": 200, "json": {"status": 2, "joinScriptUrl": join}}])
        run = w.start()
        run.wait_trace("status: Quastel is ready!")
        self.finish(run)
        # Wine does not merge HKCU\Software\Classes into HKEY_CLASSES_ROOT as
        # Windows does: copy the keys the program wrote there.
        w.reg("copy", r"HKCU\Software\Classes\quastel-player", r"HKCR\quastel-player", "/s", "/f",
              check=True)
        harness.run_quiet(harness.wine_tool(CFG, "start", play_link(server.port)), w.env, check=True)
        copy_trace = w.app_dir / "ui-trace.log"
        harness.wait_until(lambda: copy_trace.exists() and "window: close" in copy_trace.read_text(),
                           60, lambda: "the registered copy's run (its trace: %s)" % (
                               copy_trace.read_text().splitlines()[-5:] if copy_trace.exists() else "none"))
        record_path = w.client_exe().parent / "standin-record.json"
        record = json.loads(harness.wait_until(
            lambda: record_path.exists() and record_path.read_text(), 20,
            lambda: "the client's record (%s)" % ", ".join(p.name for p in record_path.parent.iterdir())))
        self.assertEqual(record["args"], ["--url", join])


if __name__ == "__main__":
    unittest.main(verbosity=2)
