"""The installer window for the keyboard and for screen readers, with the
real program on the harness's Xvfb (natively, or the Windows exe under Wine):

- the button has the focus and draws a ring in the accent colour; Enter,
  Space and Escape press Cancel; in the ready state Enter presses Finish and
  Escape does nothing;
- under Wine, a probe in another process reads the window through oleacc as
  a screen reader does (AccessibleObjectFromWindow, AccessibleChildren, the
  children's role, name, value and state, the button's default action) and
  hooks its events (SetWinEventHook): focus on the button, the status text's
  name changes, each announced as a live region's change (a failure too),
  the bar's value changes, at most four a second, and the bar hidden at the
  end;
- what the taskbar button is told (the e2e build's trace): busy while the
  block slides, the fraction while downloading, nothing once ready, the
  error state after a failure.

    accessibility_test.py E2E_CONFIG SHOT_DIR [PROBE_EXE]
"""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import near  # noqa: E402

CFG = harness.Config(sys.argv.pop(1))
SHOTS = Path(sys.argv.pop(1))
PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else ""

DARK = dict(background=(0x1C, 0x1C, 0x1E), green=(0x6B, 0xE4, 0x8F), button=(0x2E, 0x2E, 0x31),
            track=(0x39, 0x39, 0x3A))
PERSONALIZE = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"


def dark_world(name):
    """A world whose desktop asks for the dark variant (natively the fresh
    profile's colour scheme is the default, which is dark)."""
    w = harness.World(CFG, name)
    if CFG.windows:
        w.reg("add", PERSONALIZE, "/v", "AppsUseLightTheme", "/t", "REG_DWORD", "/d", "0", "/f",
              check=True)
    return w

ROLE_CLIENT, ROLE_STATICTEXT, ROLE_PUSHBUTTON, ROLE_PROGRESSBAR = 10, 41, 43, 48
STATE_FOCUSED, STATE_INVISIBLE, STATE_FOCUSABLE = 0x4, 0x8000, 0x100000


class Keyboard(unittest.TestCase):
    def world(self, name):
        w = dark_world(name)
        self.addCleanup(w.close)
        return w

    def x(self, w, *cmd):
        return subprocess.run(["xdotool", *cmd], env=w.env, capture_output=True, text=True,
                              timeout=30)

    def held(self, name):
        """The program in its first state: the server holds its first answer."""
        w = self.world(name)
        w.start_server()
        w.server.control("faults", {"/bootstrapperversion": {"delayMs": 120000}})
        run = w.start()
        self.addCleanup(run.kill)
        wid = run.window()
        self.focus(w, wid)
        return w, run, wid

    def focus(self, w, wid):
        self.x(w, "windowfocus", "--sync", wid)

    def key(self, w, wid, name):
        self.focus(w, wid)
        r = self.x(w, "key", "--clearmodifiers", name)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_enter_space_and_escape_press_cancel(self):
        for key in ("Return", "KP_Enter", "space", "Escape"):
            with self.subTest(key=key), dark_world("key-" + key) as w:
                w.start_server()
                w.server.control("faults", {"/bootstrapperversion": {"delayMs": 120000}})
                run = w.start()
                try:
                    wid = run.window()
                    run.wait_trace("animation: start")
                    self.key(w, wid, key)
                    self.assertEqual(run.wait_exit(30), 0)
                finally:
                    run.kill()

    def test_ready_state_enter_finishes_escape_does_not(self):
        w = self.world("key-ready")
        w.start_server()
        run = w.start()
        self.addCleanup(run.kill)
        wid = run.window()
        run.wait_trace("button: Finish")
        # The trace tells what the run asked for; the window shows it a
        # moment later: until then the button is still Cancel.
        shot_path = w.dir / "ready.png"

        def bar_gone():
            harness.save_window(wid, shot_path, w.env)
            shot = harness.Shot(shot_path)
            # A window mapped before its first frame shows only its
            # background, with neither bar nor button: the ready state is
            # the button drawn and the bar's left end (track, or the fill
            # over it) gone. A fast run traces its end before that frame.
            if not shot.where(lambda c: near(c, DARK["button"], 3), 0, shot.h // 2, shot.w, shot.h):
                return False
            return not shot.where(lambda c: near(c, DARK["track"], 3) or near(c, DARK["green"], 10),
                                  8, 0, 9, shot.h)
        harness.wait_until(bar_gone, 30, "the ready state on the screen")
        self.key(w, wid, "Escape")
        time.sleep(1)
        self.assertIsNone(run.proc.poll(), "Escape ended the ready window")
        self.key(w, wid, "Return")
        self.assertEqual(run.wait_exit(30), 0)

    def test_focus_ring_around_the_button(self):
        """The ring: the accent green in a 2-pixel band 2 pixels outside the
        button on every side, the background in the gap."""
        w, run, wid = self.held("ring")
        SHOTS.mkdir(parents=True, exist_ok=True)
        path = SHOTS / (("wine-" if CFG.windows else "native-") + "focus-ring.png")
        deadline = time.monotonic() + 15
        button = ring = None
        while not (button and ring) and time.monotonic() < deadline:
            harness.save_window(wid, path, w.env)
            shot = harness.Shot(path)
            # The button's rows (a row of its fill, not the logo's shadow),
            # then the ring's pixels around it.
            button = [p for y in range(shot.h // 2, shot.h)
                      for row in [shot.where(lambda c: near(c, DARK["button"], 3), 0, y, shot.w, y + 1)]
                      if len(row) >= 40 for p in row]
            if button:
                bx0, bx1 = min(p[0] for p in button), max(p[0] for p in button)
                by0, by1 = min(p[1] for p in button), max(p[1] for p in button)
                ring = shot.where(lambda c: near(c, DARK["green"], 40), bx0 - 10, by0 - 10,
                                  bx1 + 11, by1 + 11)
            if not (button and ring):
                time.sleep(0.2)
        self.assertTrue(button, "no button")
        self.assertTrue(ring, "no focus ring")
        mx, my = (bx0 + bx1) // 2, (by0 + by1) // 2
        for name, band, gap in (
                ("top", [(mx, by0 - 4), (mx, by0 - 3)], (mx, by0 - 1)),
                ("bottom", [(mx, by1 + 3), (mx, by1 + 4)], (mx, by1 + 1)),
                ("left", [(bx0 - 4, my), (bx0 - 3, my)], (bx0 - 1, my)),
                ("right", [(bx1 + 3, my), (bx1 + 4, my)], (bx1 + 1, my))):
            for p in band:
                self.assertTrue(near(shot.px(*p), DARK["green"], 40), (name, p, shot.px(*p)))
            self.assertTrue(near(shot.px(*gap), DARK["background"], 12), (name, gap, shot.px(*gap)))
        # Nothing of the ring beyond its band.
        rx0, rx1 = min(p[0] for p in ring), max(p[0] for p in ring)
        ry0, ry1 = min(p[1] for p in ring), max(p[1] for p in ring)
        self.assertEqual((rx0, ry0, rx1, ry1), (bx0 - 4, by0 - 4, bx1 + 4, by1 + 4))


class Taskbar(unittest.TestCase):
    """What the window tells its taskbar button, as the e2e build traces it."""

    def taskbar(self, run):
        return [t for t in run.trace() if t.startswith("taskbar: ")]

    def test_install_then_ready(self):
        with harness.World(CFG, "taskbar") as w:
            w.start_server()
            run = w.start()
            try:
                run.wait_trace("button: Finish")
                self.assertEqual(self.taskbar(run)[:2], ["taskbar: busy", "taskbar: fraction"])
                self.assertEqual(self.taskbar(run)[-1], "taskbar: none")
            finally:
                run.kill()

    def test_failure_is_the_error_state(self):
        with harness.World(CFG, "taskbar-down") as w:  # no server: the install fails
            run = w.start()
            try:
                run.wait_trace("animation: stop")
                trace = run.trace()
                self.assertTrue(trace[-2].startswith("status: Failed to install client: "), trace)
                self.assertEqual(self.taskbar(run), ["taskbar: busy", "taskbar: failed"])
            finally:
                run.kill()


def announced_each(test, names, lives, text):
    """Every status change (a name event) is followed by a live-region event,
    before the next change, by the times the events were raised."""
    n = sorted(int(e["time"]) for e in names)
    l = sorted(int(e["time"]) for e in lives)
    test.assertEqual(len(l), len(n), text)
    for i, (changed, announced) in enumerate(zip(n, l)):
        test.assertGreaterEqual(announced, changed, text)
        if i + 1 < len(n):
            test.assertLessEqual(announced, n[i + 1], text)


def read(path):
    return path.read_text(encoding="utf-8", errors="replace").replace("\r\n", "\n")


@unittest.skipUnless(CFG.windows and PROBE, "MSAA is Windows'")
class ScreenReader(unittest.TestCase):
    def probe(self, w, *args, timeout=60):
        r = harness.run_quiet(w.command(PROBE, *args), w.env, timeout=timeout)
        return r.returncode, r.stdout.replace("\r\n", "\n")

    def children(self, text):
        out = {}
        for m in re.finditer(r"^child (\d+) role=(-?\d+) name=(.*) value=(.*) state=0x([0-9a-f]+) "
                             r"action=(.*)$", text, re.M):
            out[int(m[1])] = dict(role=int(m[2]), name=m[3], value=m[4], state=int(m[5], 16),
                                  action=m[6])
        return out

    def test_tree_and_the_default_action(self):
        with harness.World(CFG, "a11y-tree") as w:
            w.start_server()
            w.server.control("faults", {"/bootstrapperversion": {"delayMs": 120000}})
            # oleacc, loaded at the first question, comes from System32 even
            # with one beside the exe that Wine is told to prefer.
            shutil.copy(CFG.marker_dll, w.bin / "oleacc.dll")
            w.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;oleacc=n,b"
            run = w.start()
            try:
                wid = run.window()
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=w.env, timeout=30)
                run.wait_trace("animation: start")
                rc, out = self.probe(w, "tree")
                self.assertEqual(rc, 0, out)
                self.assertIn("client role=%d children=3 listed=3 hr=0x0\n" % ROLE_CLIENT, out)
                kids = self.children(out)
                self.assertEqual(sorted(kids), [1, 2, 3], out)
                self.assertEqual((kids[1]["role"], kids[1]["name"]),
                                 (ROLE_STATICTEXT, "Preparing to install..."))
                # The block slides: nothing is measured, so no value.
                self.assertEqual(kids[2]["role"], ROLE_PROGRESSBAR)
                self.assertTrue(kids[2]["value"].startswith("(none"), kids[2])
                self.assertFalse(kids[2]["state"] & STATE_INVISIBLE)
                self.assertEqual((kids[3]["role"], kids[3]["name"], kids[3]["action"]),
                                 (ROLE_PUSHBUTTON, "Cancel", "Press"))
                self.assertTrue(kids[3]["state"] & STATE_FOCUSABLE)
                self.assertTrue(kids[3]["state"] & STATE_FOCUSED, out)
                self.assertIn("focus 3\n", out)
                self.assertEqual(list(w.bin.glob("*.loaded")), [])
                # The default action is a click on Cancel.
                rc, out = self.probe(w, "press")
                self.assertEqual(rc, 0, out)
                self.assertEqual(run.wait_exit(30), 0)
            finally:
                run.kill()

    def watched(self, w, drive):
        """The window's events, as the probe saw them from another process
        while `drive(run, events_so_far)` ran the program to its end."""
        events = w.dir / "events.txt"
        with open(events, "wb") as out:
            watcher = subprocess.Popen(w.command(PROBE, "watch", "120"), env=w.env,
                                       stdout=out, stderr=subprocess.STDOUT)
        try:
            harness.wait_until(lambda: b"hooked" in events.read_bytes(), 60, "the probe's hook")
            run = w.start()
            try:
                drive(run, events.read_bytes)
            finally:
                run.kill()
            try:
                watcher.wait(60)
            except subprocess.TimeoutExpired:
                raise AssertionError("the probe did not end within 60 s of the window; it printed:\n"
                                     + read(events)) from None
        finally:
            if watcher.poll() is None:
                watcher.kill()
                watcher.wait()
        text = read(events)
        self.assertIn("watch ended\n", text)
        lines = [dict(kind=m[1], child=m[2], time=m[3], name=m[4], value=m[5])
                 for m in re.finditer(r"^event (\w+) child=(-?\d+) time=(\d+) name=(.*) "
                                      r"value=(.*)$", text, re.M)]
        return text, lambda kind, child: [e for e in lines if e["kind"] == kind and e["child"] == child]

    def test_events_of_an_install(self):
        with harness.World(CFG, "a11y-events") as w:
            w.start_server()
            archive = w.store / "1.0.0-2016Client-Windows.zip"
            # About three seconds of download, in 60 steps.
            step = max(1, archive.stat().st_size // 60)
            w.server.control("faults", {"/1.0.0-2016Client-Windows.zip": {"trickle": [step, 50]}})

            def drive(run, events):
                wid = run.window()
                # Finish on the screen (the trace says what the run asked for),
                # and the ready status read by the probe: it reads a name
                # when it handles the event, and a window closed before that
                # answers nothing.
                harness.wait_until(lambda: all(re.search(p, events(), re.M) for p in (
                    rb"^event name child=3 .*name=Finish ",
                    rb"^event name child=1 .*name=Quastel is ready! ",
                    rb"^event live child=1 .*name=Quastel is ready! ")), 60,
                                   lambda: "Finish and the ready status read (%s)" % run.state())
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=w.env, timeout=30)
                subprocess.run(["xdotool", "key", "Return"], env=w.env, timeout=30)
                self.assertEqual(run.wait_exit(30), 0)

            text, kinds = self.watched(w, drive)
            self.assertTrue(kinds("focus", "3"), text)
            names = [e["name"] for e in kinds("name", "1")]
            self.assertIn("Quastel is ready!", names, text)
            # The status is a live region: every change of it is announced
            # (the probe reads a name when it gets the event, which may be a
            # change later).
            announced_each(self, kinds("name", "1"), kinds("live", "1"), text)
            self.assertIn("Quastel is ready!", [e["name"] for e in kinds("live", "1")], text)
            self.assertIn("Finish", [e["name"] for e in kinds("name", "3")], text)
            self.assertTrue(kinds("hide", "2"), text)
            values = kinds("value", "2")
            percents = [int(e["value"][:-1]) for e in values if e["value"].endswith("%")]
            self.assertGreaterEqual(len(percents), 3, text)
            self.assertEqual(percents, sorted(percents), text)
            # At most four a second, by the times the events were raised.
            times = [int(e["time"]) for e in values]
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertGreaterEqual(min(gaps), 240, (gaps, text))

    def test_a_failure_is_announced(self):
        with harness.World(CFG, "a11y-failure") as w:  # no server: the install fails

            def drive(run, events):
                wid = run.window()
                harness.wait_until(lambda: re.search(rb"^event live child=1 .*name=Failed to install "
                                                     rb"client: ", events(), re.M), 60,
                                   lambda: "the failure announced (%s)" % run.state())
                # Closed as a user closes it, by its button.
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=w.env, timeout=30)
                subprocess.run(["xdotool", "key", "Return"], env=w.env, timeout=30)
                self.assertEqual(run.wait_exit(30), 0)

            text, kinds = self.watched(w, drive)
            live = [e["name"] for e in kinds("live", "1")]
            self.assertTrue([n for n in live if n.startswith("Failed to install client: ")], text)
            announced_each(self, kinds("name", "1"), kinds("live", "1"), text)

    def test_a_window_closed_while_its_events_are_read(self):
        """The window closes as soon as the probe has told its first event,
        while the probe still reads the others: the watch tells every event
        and ends with the window."""
        with harness.World(CFG, "a11y-closed") as w:  # no server: the install fails

            def drive(run, events):
                wid = run.window()
                # Focused first, so that the key follows the first event at once.
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=w.env, timeout=30)
                harness.wait_until(lambda: re.search(rb"^event ", events(), re.M), 60,
                                   lambda: "the first event (%s)" % run.state(), step=0.01)
                subprocess.run(["xdotool", "key", "Return"], env=w.env, timeout=30)
                self.assertEqual(run.wait_exit(30), 0)

            text, kinds = self.watched(w, drive)
            self.assertTrue(kinds("focus", "3"), text)
            self.assertTrue(kinds("live", "1"), text)
            announced_each(self, kinds("name", "1"), kinds("live", "1"), text)


if __name__ == "__main__":
    unittest.main()
