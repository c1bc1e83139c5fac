"""Runs the real program (natively, or the Windows exe through Wine) on a
private Xvfb display and checks its window by screenshots and pixel probes:
the 440 x 280 client area and the title, the logo's colours inside its
96-unit box, the status text, the track and the block moving in the green of
the variant, light or dark as the desktop setting asks (gsettings natively,
AppsUseLightTheme in the Wine prefix's registry under Wine), and that a
click on Cancel ends the program with status 0.

The program under test is the end-to-end build, bound to a local setup
server that holds its first answer back, so the window stays in its first
state ("Preparing to install..." with the sliding block) while it is looked at.

    window_test.py E2E_CONFIG SHOT_DIR [EMULATOR]
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import near  # noqa: E402

CFG = harness.Config(sys.argv.pop(1))
EXE = str(CFG.exe)
SHOTS = sys.argv.pop(1)
EMULATOR = sys.argv.pop(1) if len(sys.argv) > 1 else ""
PERSONALIZE = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"

DARK = dict(background=(0x1C, 0x1C, 0x1E), track=(0x39, 0x39, 0x3A), green=(0x6B, 0xE4, 0x8F),
            button=(0x2E, 0x2E, 0x31), text=(0xF2, 0xF2, 0xF3))
LIGHT = dict(background=(0xFA, 0xFA, 0xFB), track=(0xE3, 0xE3, 0xE3), green=(0x27, 0xB5, 0x3D),
             button=(0xE9, 0xE9, 0xEC), text=(0x1D, 0x1D, 0x20))


def bbox(points):
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = harness.shared_display()
        cls.env = dict(os.environ, DISPLAY=cls.display.name)
        cls.tmp = tempfile.mkdtemp()
        cls.env["XDG_CONFIG_HOME"] = cls.tmp
        os.makedirs(SHOTS, exist_ok=True)
        if EMULATOR:
            # The end-to-end prefix, with its own server, ended afterwards.
            cls.env["WINEPREFIX"] = str(harness.wine_prefix(CFG))
        store = os.path.join(cls.tmp, "store")
        harness.make_store(store, CFG)
        cls.server = harness.DevServer(CFG, store, CFG.port)
        cls.server.control("faults", {"/bootstrapperversion": {"delayMs": 120000}})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def x(self, *cmd):
        return subprocess.run(list(cmd), env=self.env, capture_output=True, text=True,
                              timeout=30).stdout

    def reg(self, *args):
        harness.run_quiet(harness.wine_tool(CFG, "reg", *args), self.env)

    def set_variant(self, setting):
        """Makes the desktop ask for `setting`: "light", "dark" or "missing"."""
        env = dict(self.env)
        if EMULATOR:
            if setting == "missing":
                self.reg("delete", PERSONALIZE, "/v", "AppsUseLightTheme", "/f")
            else:
                self.reg("add", PERSONALIZE, "/v", "AppsUseLightTheme", "/t", "REG_DWORD", "/d",
                         "1" if setting == "light" else "0", "/f")
        else:
            # A stand-in gsettings answers for the desktop.
            bindir = os.path.join(self.tmp, "bin-" + setting)
            os.makedirs(bindir, exist_ok=True)
            script = os.path.join(bindir, "gsettings")
            answer = {"light": "'prefer-light'", "dark": "'prefer-dark'"}.get(setting)
            with open(script, "w") as f:
                f.write("#!/bin/sh\n" + (f'echo "{answer}"\n' if answer else "exit 1\n"))
            os.chmod(script, 0o755)
            env["PATH"] = bindir + ":" + env["PATH"]
        return env

    def start(self, env):
        cmd = ([CFG.wine] if EMULATOR else []) + [EXE]
        self.out = tempfile.TemporaryFile()
        proc = subprocess.Popen(cmd, env=env, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            ids = self.x("xdotool", "search", "--name", "^Quastel Installer$").split()
            if ids:
                # Give the first frames a moment to land on the screen.
                time.sleep(0.5)
                return proc, ids[0]
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        proc.kill()
        proc.wait()
        self.out.seek(0)
        self.fail(f"no window; output={self.out.read()!r}")

    def geometry(self, wid):
        info = self.x("xwininfo", "-id", wid)
        get = lambda key: int(info.split(key + ":")[1].split()[0])
        return get("Width"), get("Height")

    def shoot(self, wid, name):
        path = os.path.join(SHOTS, name + ".png")
        w, h = self.geometry(wid)
        harness.save_window(wid, path, self.env)
        shot = harness.Shot(path)
        self.assertEqual((shot.w, shot.h), (w, h))
        return path, shot

    def check_window(self, setting, expect):
        pal = LIGHT if expect == "light" else DARK
        env = self.set_variant(setting)
        proc, wid = self.start(env)
        try:
            self.assertEqual(self.geometry(wid), (440, 280))
            self.assertEqual(self.x("xdotool", "getwindowname", wid).strip(), "Quastel Installer")
            tag = ("wine-" if EMULATOR else "native-") + setting
            _, a = self.shoot(wid, tag + "-1")
            time.sleep(0.2)
            _, b = self.shoot(wid, tag + "-2")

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

            # The bar: track and block in one row, from x 8 to 431.
            rows = [y for y in range(y1, 280) if near(a.px(8, y), pal["track"]) or
                    near(a.px(8, y), pal["green"])]
            rows = [y for y in rows if near(a.px(431, y), pal["track"]) or
                    near(a.px(431, y), pal["green"])]
            self.assertEqual(len(rows), 8, rows)
            bar = rows[3]
            self.assertTrue(near(a.px(7, bar), pal["background"]))
            self.assertTrue(near(a.px(432, bar), pal["background"]))
            blocks = []
            for s in (a, b):
                green = [x for x in range(440) if near(s.px(x, bar), pal["green"], 10)]
                self.assertTrue(green, "no block in the bar")
                self.assertLessEqual(max(green) - min(green) + 1, 80)
                blocks.append((min(green), max(green)))
            self.assertNotEqual(blocks[0], blocks[1], "the block did not move")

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
            self.x("xdotool", "mousemove", "--window", wid, str((bx0 + bx1) // 2),
                   str((by0 + by1) // 2))
            time.sleep(0.2)
            self.x("xdotool", "click", "1")
            self.assertEqual(proc.wait(timeout=30), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            self.out.close()

    def app_dir(self):
        if EMULATOR:
            user = os.environ.get("USER") or "root"
            return os.path.join(self.env["WINEPREFIX"], "drive_c", "users", user, "AppData",
                                "Roaming", "Quastel")
        return os.path.join(self.tmp, "Quastel")

    def newest_log(self):
        logs = sorted(glob.glob(os.path.join(self.app_dir(), "Logs", "Quastel-*.log")))
        with open(logs[-1], encoding="utf-8") as f:
            return f.read()

    def set_dpi(self, dpi):
        """Makes the desktop scale by dpi / 96 (None: back to no setting)."""
        if EMULATOR:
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
                proc, wid = self.start(dict(self.env))
                try:
                    g = dict(line.split("=", 1) for line in
                             self.x("xdotool", "getwindowgeometry", "--shell", wid).split())
                    self.assertEqual((int(g["WIDTH"]), int(g["HEIGHT"])), size)
                    self.assertLessEqual(abs(int(g["X"]) - (sw - size[0]) // 2), 1, g)
                    self.assertLessEqual(abs(int(g["Y"]) - (sh - size[1]) // 2), 1, g)
                    self.shoot(wid, ("wine-" if EMULATOR else "native-") + "dpi%d" % dpi)
                finally:
                    proc.kill()
                    proc.wait()
                    self.out.close()
                    self.set_dpi(None)

    def test_light(self):
        self.check_window("light", "light")

    def test_dark(self):
        self.check_window("dark", "dark")

    def test_missing_setting_is_dark(self):
        self.check_window("missing", "dark")


if __name__ == "__main__":
    unittest.main()
