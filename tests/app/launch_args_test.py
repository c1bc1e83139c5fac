"""Starts the real program (natively, or the Windows exe through Wine) with
links and command lines as a browser or a shortcut would give them, and
checks the launch options it logs. On Windows the arguments travel through
CreateProcess's command line and CommandLineToArgvW, so blanks, quotes and
non-ASCII text must come back whole."""
import os
import subprocess
import sys
import unittest

EXE = sys.argv.pop(1)
EMULATOR = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] != "--" else ""


def run(*args):
    cmd = ([EMULATOR] if EMULATOR else []) + [EXE, *args]
    env = dict(os.environ, XDG_CONFIG_HOME=os.environ.get("TMPDIR", "/tmp"))
    # Without a display the program logs its options and ends instead of
    # opening its window (the window has tests of its own).
    env.pop("DISPLAY", None)
    p = subprocess.run(cmd, capture_output=True, timeout=120, env=env)
    # The Windows build writes its log in text mode: lines end in CR LF there.
    return p.returncode, p.stdout.decode("utf-8").replace("\r\n", "\n")


class LaunchArguments(unittest.TestCase):
    def test_link_with_blanks_quotes_and_non_ascii(self):
        link = ("quastel-player://launchmode:play+placelauncherurl:https%3A%2F%2Fh%2FGame%2F"
                "PlaceLauncher.ashx%3Fq%3Da%20b%22c+gameinfo:se cret+clientyear:2016 \u00e9\u4e2d")
        rc, out = run(link)
        self.assertEqual(rc, 0)
        self.assertIn('Launch options: mode=play script=https://h/Game/PlaceLauncher.ashx?q=a b"c '
                      'ticket=(given) year=2016 \u00e9\u4e2d\n', out)
        self.assertNotIn("se cret", out, "the ticket must never be logged")
        self.assertNotIn("Argument parsing error", out)

    def test_parse_error_is_logged_and_the_program_goes_on(self):
        rc, out = run("quastel-player:launchmode:install")
        self.assertEqual(rc, 0)
        self.assertIn("Argument parsing error: unsupported launch mode: install\n", out)
        self.assertIn("Launch options: mode=install ", out)

    def test_play_command_line(self):
        rc, out = run("-play", "-script", "http://x/y z", "-clientyear", "2016")
        self.assertEqual(rc, 0)
        self.assertIn("Launch options: mode=play script=http://x/y z ticket=(none) year=2016\n", out)

    def test_no_arguments_installs(self):
        rc, out = run()
        self.assertEqual(rc, 0)
        self.assertIn("Launch options: mode=install script= ticket=(none) year=\n", out)


if __name__ == "__main__":
    unittest.main()
