"""Runs the real program (natively, or the Windows exe through Wine) on a
private Xvfb display and checks its window by screenshots and pixel probes:
the 440 x 280 client area and the title, the logo's colours inside its
96-unit box, the status text, the track and the block moving in the green of
the variant, light or dark as the desktop setting asks (gsettings natively,
AppsUseLightTheme in the Wine prefix's registry under Wine), and that a
click on Cancel ends the program with status 0.

The program under test is the end-to-end build in a world of the e2e
harness (harness.py), bound to a local setup server that holds its first
answer back, so the window stays in its first state ("Preparing to
install..." with the sliding block) while it is looked at.

    window_test.py E2E_CONFIG SHOT_DIR
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import DARK, LIGHT, near  # noqa: E402

CFG = harness.Config(sys.argv.pop(1))
SHOTS = sys.argv.pop(1)
PERSONALIZE = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"


def bbox(points):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)


def drawn(shot):
    """The window has drawn its first state: the background (either
    variant's) in its corners and the bar's track or block where the bar
    ends."""
    corners = [(1, 1), (shot.w - 2, 1), (1, shot.h - 2), (shot.w - 2, shot.h - 2)]
    return (any(all(near(shot.px(*p), pal["background"]) for p in corners) for pal in (DARK, LIGHT))
            and harness.bar_drawn(shot))


def bar_rows(shot, pal):
    """The rows in which the bar's track or block spans x 8 to 431."""
    bar = (pal["track"], pal["green"])
    return [y for y in range(shot.h) if any(near(shot.px(8, y), c) for c in bar)
            and any(near(shot.px(431, y), c) for c in bar)]


def block(shot, row, pal):
    """The block's first and last x in the bar's row `row`."""
    green = [x for x in range(shot.w) if near(shot.px(x, row), pal["green"], 10)]
    return (min(green), max(green)) if green else None


class Window(unittest.TestCase):
    """Each test has a world of its own (harness.World): a copy of the
    program, a fresh profile, and a setup server that holds its first
    answer back."""

    def setUp(self):
        os.makedirs(SHOTS, exist_ok=True)
        self.w = harness.World(CFG, "window")
        self.addCleanup(self.w.close)
        self.w.start_server()
        self.w.server.control("faults", {"/bootstrapperversion": {"delayMs": 120000}})
        self.env = self.w.env
        self.tag = "wine-" if CFG.windows else "native-"

    def x(self, *cmd):
        return subprocess.run(list(cmd), env=self.env, capture_output=True, text=True,
                              timeout=30).stdout

    def reg(self, *args):
        self.w.reg(*args)

    def set_variant(self, setting):
        """Makes the desktop ask for `setting`: "light", "dark" or "missing"."""
        env = dict(self.env)
        if CFG.windows:
            if setting == "missing":
                self.reg("delete", PERSONALIZE, "/v", "AppsUseLightTheme", "/f")
            else:
                self.reg("add", PERSONALIZE, "/v", "AppsUseLightTheme", "/t", "REG_DWORD", "/d",
                         "1" if setting == "light" else "0", "/f")
        else:
            # A stand-in gsettings answers for the desktop.
            bindir = self.w.dir / ("bin-" + setting)
            bindir.mkdir(exist_ok=True)
            script = bindir / "gsettings"
            answer = {"light": "'prefer-light'", "dark": "'prefer-dark'"}.get(setting)
            script.write_text("#!/bin/sh\n" + (f'echo "{answer}"\n' if answer else "exit 1\n"))
            script.chmod(0o755)
            env["PATH"] = str(bindir) + ":" + env["PATH"]
        return env

    def start(self, env):
        """The program started in `env`, and its window once it has drawn
        its first state."""
        run = self.w.start(env=env)
        wid = run.window(60)
        run.shot_when(drawn, "the window to draw its first state")
        return run, wid

    def shoot(self, run, wid, name, pred=lambda shot: True, what="a screenshot"):
        """A screenshot saved as SHOTS/name.png, taken once it passes `pred`;
        it is as large as the window."""
        path = os.path.join(SHOTS, name + ".png")
        shot = run.shot_when(pred, what, path)
        _, _, w, h = run.geometry(wid)
        self.assertEqual((shot.w, shot.h), (w, h))
        return shot

    def check_window(self, setting, expect):
        pal = LIGHT if expect == "light" else DARK
        run, wid = self.start(self.set_variant(setting))
        self.assertEqual(run.geometry(wid)[2:], (440, 280))
        self.assertEqual(self.x("xdotool", "getwindowname", wid).strip(), "Quastel Installer")
        tag = self.tag + setting
        a = self.shoot(run, wid, tag + "-1")

        for p in [(1, 1), (438, 1), (1, 278), (438, 278)]:
            self.assertTrue(near(a.px(*p), pal["background"]), (p, a.px(*p), expect))

        # The logo: magenta and violet only inside a 96-unit box centred
        # across the width, magenta towards the top left, violet towards
        # the bottom right, white inside.
        magenta = a.where(lambda c: c[0] > 190 and c[1] < 110 and c[2] > 120 and c[0] > c[2])
        violet = a.where(lambda c: c[2] > 190 and c[1] < 110 and c[0] < c[2] - 40)
        self.assertGreater(len(magenta), 50)
        self.assertGreater(len(violet), 50)
        x0, y0, x1, y1 = bbox(magenta + violet)
        # Everything the logo draws (edges and shadow included) around it.
        drawn = a.where(lambda c: not near(c, pal["background"], 12),
                        150, max(0, y0 - 12), 290, min(280, y1 + 6))
        lx0, ly0, lx1, ly1 = bbox(drawn)
        self.assertGreaterEqual(lx0, 172, (lx0, ly0, lx1, ly1))
        self.assertLessEqual(lx1, 268 - 1)
        self.assertLessEqual(ly1 - ly0 + 1, 96)
        self.assertGreater(ly1 - ly0 + 1, 80)
        self.assertGreater(lx1 - lx0 + 1, 65)
        mx, my = bbox(magenta)[:2]
        vx, vy = bbox(violet)[2:]
        self.assertLess(mx + my, vx + vy)
        self.assertTrue(a.where(lambda c: min(c) > 245, x0, y0, x1, y1))

        # The bar: track and block in one row, from x 8 to 431, below the logo.
        rows = [y for y in bar_rows(a, pal) if y >= y1]
        self.assertEqual(len(rows), 8, rows)
        bar = rows[3]
        self.assertTrue(near(a.px(7, bar), pal["background"]))
        self.assertTrue(near(a.px(432, bar), pal["background"]))
        first = block(a, bar, pal)
        self.assertTrue(first, "no block in the bar")
        self.assertLessEqual(first[1] - first[0] + 1, 80)
        # The block slides: a later frame has it elsewhere.
        b = self.shoot(run, wid, tag + "-2", lambda s: block(s, bar, pal) not in (None, first),
                       "the block to move from %s" % (first,))
        second = block(b, bar, pal)
        self.assertLessEqual(second[1] - second[0] + 1, 80)

        # The status line between logo and bar, centred.
        text = a.where(lambda c: not near(c, pal["background"], 40), 0, rows[0] - 26, 440,
                       rows[0] - 2)
        self.assertTrue(text, "no status text")
        tx0, _, tx1, _ = bbox(text)
        self.assertLess(abs((tx0 + tx1) / 2 - 219.5), 4)

        # Cancel, below the bar, centred: a click ends the program with 0.
        button = a.where(lambda c: near(c, pal["button"], 3), 0, rows[-1] + 1, 440, 280)
        self.assertTrue(button, "no button")
        bx0, by0, bx1, by1 = bbox(button)
        self.assertLess(abs((bx0 + bx1) / 2 - 219.5), 2)
        self.assertGreaterEqual(by0, rows[-1] + 12)
        run.click_button()
        self.assertEqual(run.wait_exit(30), 0)

    def set_dpi(self, dpi):
        """Makes the desktop scale by dpi / 96 (None: back to no setting)."""
        if CFG.windows:
            if dpi:
                self.reg("add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                         "REG_DWORD", "/d", str(dpi), "/f")
            else:
                self.reg("delete", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/f")
        elif dpi:
            subprocess.run(["xrdb", "-nocpp", "-merge"], input="Xft.dpi: %d\n" % dpi, text=True,
                           env=self.env, check=True, timeout=30)
        else:
            subprocess.run(["xrdb", "-remove"], env=self.env, check=True, timeout=30)

    def test_high_dpi_centred(self):
        """At 150 % and 200 % the window is 1.5 and 2 times as large and
        centred on its monitor."""
        root = self.x("xwininfo", "-root")
        sw = int(root.split("Width:")[1].split()[0])
        sh = int(root.split("Height:")[1].split()[0])
        for dpi, size in ((144, (660, 420)), (192, (880, 560))):
            with self.subTest(dpi=dpi):
                self.set_dpi(dpi)
                try:
                    run, wid = self.start(self.env)
                    try:
                        x, y, w, h = run.geometry(wid)
                        self.assertEqual((w, h), size)
                        self.assertLessEqual(abs(x - (sw - size[0]) // 2), 1, (x, y, w, h))
                        self.assertLessEqual(abs(y - (sh - size[1]) // 2), 1, (x, y, w, h))
                        self.shoot(run, wid, self.tag + "dpi%d" % dpi)
                    finally:
                        run.kill()  # its window goes before the next start
                finally:
                    self.set_dpi(None)

    def test_light(self):
        self.check_window("light", "light")

    def test_dark(self):
        self.check_window("dark", "dark")

    def test_missing_setting_is_dark(self):
        self.check_window("missing", "dark")


if __name__ == "__main__":
    unittest.main()
