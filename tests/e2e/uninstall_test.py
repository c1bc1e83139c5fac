"""Removal, end to end: the real program installs the client and places its
uninstaller beside the copy "Quastel.exe" (with the Apps & features entry
under Wine's real registry), and that uninstaller, started as Apps &
features starts it, removes everything again: natively and under Wine.

    uninstall_test.py CONFIG_JSON SHOTS_DIR
"""
import math
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

CFG = harness.Config(sys.argv.pop(1))
SHOTS = Path(sys.argv.pop(1))
SHOTS.mkdir(parents=True, exist_ok=True)
ENTRY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quastel"
SCHEME = r"HKCU\Software\Classes\quastel-player"


def reg_values(w, key):
    """The values of a registry key as {name: (type, data)}, or None."""
    r = w.reg("query", key)
    if r.returncode:
        return None
    values = {}
    for line in r.stdout.splitlines():
        parts = line.strip().split("    ")
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return values


class Uninstall(unittest.TestCase):
    def world(self, name):
        w = harness.World(CFG, name)
        self.addCleanup(w.close)
        return w

    def install(self, w):
        w.start_server()
        run = w.start()
        run.wait_trace("status: Quastel is ready!")
        run.click_button()
        self.assertEqual(run.wait_exit(30), 0)
        self.assertTrue((w.app_dir / "Uninstall.exe").is_file())

    def uninstaller(self, w, *args):
        """The command Apps & features runs: the uninstaller by its full path
        (under Wine, its Windows path, as the entry names it)."""
        exe = w.app_dir / "Uninstall.exe"
        if CFG.windows:
            return [CFG.wine, w.shown_path(exe), *args]
        return [str(exe), *args]

    def desktop_entry(self, w):
        return w.dir / "data" / "applications" / "quastel-player.desktop"

    def wine_temp(self, w):
        return w.prefix / "drive_c" / "users" / w.app_dir.parts[-4] / "Temp"

    def test_install_lists_it_and_the_uninstaller_removes_everything(self):
        w = self.world("uninstall")
        self.install(w)
        if CFG.windows:
            entry = reg_values(w, ENTRY)
            self.assertIsNotNone(entry)
            app = w.shown_path(w.app_dir)
            store = sum(p.stat().st_size for p in (w.app_dir / "Versions").rglob("*") if p.is_file())
            want = {
                "DisplayName": ("REG_SZ", "Quastel"),
                "DisplayIcon": ("REG_SZ", app + "\\Quastel.exe,0"),
                "DisplayVersion": ("REG_SZ", "1.0.0"),
                "Publisher": ("REG_SZ", "Quastel"),
                "InstallLocation": ("REG_SZ", app),
                "UninstallString": ("REG_SZ", '"%s\\Uninstall.exe"' % app),
                "QuietUninstallString": ("REG_SZ", '"%s\\Uninstall.exe" /S' % app),
                "EstimatedSize": ("REG_DWORD", "0x%x" % math.ceil(store / 1024)),
                "NoModify": ("REG_DWORD", "0x1"),
                "NoRepair": ("REG_DWORD", "0x1"),
            }
            for name, value in want.items():
                self.assertEqual(entry.get(name), value, name)
            self.assertRegex(entry["InstallDate"][1], r"^20\d{6}$")
            self.assertIsNotNone(reg_values(w, SCHEME + r"\shell\open\command"))
        else:
            self.assertTrue(self.desktop_entry(w).is_file())

        # Exactly the command the entry gives Apps & features for a quiet removal.
        r = harness.run_quiet(self.uninstaller(w, "/S"), w.env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The uninstaller and the folder go once it has ended.
        harness.wait_until(lambda: not w.app_dir.exists(), 30,
                           lambda: "the app folder to go (%s)" % sorted(w.app_dir.rglob("*")))
        if CFG.windows:
            self.assertIsNone(reg_values(w, ENTRY))
            self.assertEqual(w.reg("query", SCHEME).returncode, 1)  # nothing else was under it
            harness.wait_until(lambda: not list(self.wine_temp(w).glob("Quastel-uninstall-*")), 30,
                               "the uninstaller's temporary copy to go")
        else:
            self.assertFalse(self.desktop_entry(w).exists())
            mimeapps = w.dir / "config" / "mimeapps.list"
            if mimeapps.exists():
                self.assertNotIn("quastel-player", mimeapps.read_text())

    def test_refuses_while_the_game_runs_and_asks_first(self):
        w = self.world("uninstall-busy")
        self.install(w)
        # The installed client, running (as after a play run).
        env = dict(w.env, QUASTEL_STANDIN_LINGER_MS="60000")
        record = w.dir / "standin-record.json"
        client = subprocess.Popen(w.command(w.client_exe()), env=env, cwd=w.dir,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(record.exists, 60, "the client to start")
            r = harness.run_quiet(self.uninstaller(w, "/S"), w.env, timeout=120)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn("cannot be uninstalled while the game is running", r.stderr)
            self.assertIn("Nothing was removed", r.stderr)
            for name in ("Quastel.exe", "Uninstall.exe", "Logs", "Versions/1.0.0/version.txt"):
                self.assertTrue((w.app_dir / name).exists(), name)
            if CFG.windows:
                self.assertIsNotNone(reg_values(w, ENTRY))
        finally:
            if CFG.windows:
                harness.run_quiet(harness.wine_tool(CFG, "taskkill", "/f", "/im",
                                                    "QuastelPlayerWin.exe"), w.env)
            client.kill()
            client.wait(30)

        # Without /S it asks first; answered No (the default button), it
        # removes nothing. Natively the question is asked on a terminal only.
        asking = subprocess.Popen(self.uninstaller(w), env=w.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if CFG.windows:
                wid = harness.wait_until(lambda: subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--name", "^Uninstall Quastel$"],
                    env=w.env, capture_output=True, text=True).stdout.split(), 60,
                    "the confirmation")[0]
                harness.save_window(wid, SHOTS / "windows-uninstall-confirm.png", w.env)
                subprocess.run(["xdotool", "windowfocus", "--sync", wid, "key", "Return"],
                               env=w.env, check=True)
            self.assertEqual(asking.wait(60), 1)
        finally:
            asking.kill()
        self.assertTrue((w.app_dir / "Versions" / "1.0.0" / "version.txt").exists())

        r = harness.run_quiet(self.uninstaller(w, "/S"), w.env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        harness.wait_until(lambda: not w.app_dir.exists(), 30, "the app folder to go")


if __name__ == "__main__":
    unittest.main(verbosity=2)
