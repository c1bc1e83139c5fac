"""End-to-end harness: the real program (natively, or the Windows exe under
Wine), the local setup server, the stand-in client, and a display of its own.

Each test gets a fresh world: a setup store served by the devserver over
HTTPS, an empty user profile (XDG folders natively; a Wine prefix's roaming
application-data folder under Wine), and a copy of the program in a folder
of its own, so a self-update replaces only that copy. One Xvfb display
serves the whole run (shared_display), and under Wine one prefix.

The e2e build of the program differs from the product in two build settings
(the setup host is localhost on this build's own port, and it trusts the
test CA) and in one test hook: it writes what the window shows (status
texts, button texts, closing) to ui-trace.log beside its executable.
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "devserver"))
import devserver_process  # noqa: E402


class Config:
    def __init__(self, path):
        c = json.loads(Path(path).read_text())
        self.platform = c["platform"]          # "linux" or "windows"
        self.exe = Path(c["exe"])              # the e2e build of the program
        self.standin = Path(c["standin"])      # the stand-in client
        self.devserver = Path(c["devserver"])
        self.cert_dir = Path(c["certDir"])
        self.port = int(c["port"])             # the port the e2e build is bound to
        self.wine = c.get("wine", "")          # wine64 binary (Windows only)
        self.prefix_template = c.get("winePrefix", "")
        self.marker_dll = c.get("markerDll", "")  # planted-DLL test (Windows only)
        self.dll_probe = c.get("dllProbe", "")
        self.version_probe = c.get("versionProbe", "")
        self.windows = self.platform == "windows"


def run_quiet(cmd, env, timeout=60, check=False):
    """Runs a command with its output in files, not pipes: the first Wine
    program of a session starts Wine's own services, which inherit its
    standard handles and would hold a pipe open long after it ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(cmd, env=env, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        r = subprocess.CompletedProcess(cmd, p.returncode, out.read().decode("utf-8", "replace"),
                                        err.read().decode("utf-8", "replace"))
    if check and r.returncode:
        raise AssertionError("%s failed (%d): %s %s" % (cmd, r.returncode, r.stdout, r.stderr))
    return r


def wait_until(pred, timeout, what, step=0.1):
    """Polls pred until it returns something true and returns that. `what`
    names what is awaited for the time-out's message: a text, or a function
    giving it, called when the time is up so that the message tells the
    state then (a trace read when the wait began says nothing of the hang)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out after %g s waiting for %s" % (timeout, what() if callable(what) else what))


CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
IMPORT = "/usr/bin/import" if os.path.exists("/usr/bin/import") else "import"


def near(p, q, tol=6):
    """Colours `p` and `q` differ by at most `tol` in every channel."""
    return all(abs(a - b) <= tol for a, b in zip(p, q))


def save_window(wid, path, env, timeout=30):
    """Saves a screenshot of window `wid` of the display in `env` to `path`."""
    subprocess.run([IMPORT, "-window", wid, str(path)], env=env, check=True, timeout=timeout)


class Shot:
    """The pixels of a screenshot (save_window), read as 8-bit RGB."""

    def __init__(self, path):
        ppm = subprocess.run([CONVERT, str(path), "-depth", "8", "ppm:-"], check=True,
                             capture_output=True).stdout
        # "P6 <width> <height> 255" and one blank, then the pixels.
        magic, width, height, depth = ppm.split(maxsplit=4)[:4]
        assert magic == b"P6" and depth == b"255", ppm[:20]
        self.w, self.h = int(width), int(height)
        self.raw = ppm[len(ppm) - self.w * self.h * 3:]

    def px(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.raw[i:i + 3])

    def where(self, test, x0=0, y0=0, x1=None, y1=None):
        """The points of a rectangle (the whole shot by default) whose colour passes `test`."""
        x1 = self.w if x1 is None else x1
        y1 = self.h if y1 is None else y1
        return [(x, y) for y in range(y0, y1) for x in range(x0, x1) if test(self.px(x, y))]


class Display:
    """An Xvfb server of the test's own. It never resets when its last client
    goes: settings made on it (resources such as Xft.dpi) stay for the
    program started next, and, above all, a reset closes every connection
    still in its handshake — the tests poll the display with short-lived
    clients (xdotool, xwininfo, import) while the program opens it, so a poll
    ending just as the program connected made the program fail with "Failed
    to open display". `args`: more Xvfb options ("-extension", "GLX" gives a
    display without OpenGL); `depth`: bits per pixel of its screen."""

    def __init__(self, args=(), depth=24):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x%d" % depth, "-nolisten", "tcp",
             "-noreset", *args],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            ch = os.read(r, 1)
            if not ch:
                raise RuntimeError("Xvfb did not start")
            num += ch
        os.close(r)
        self.name = ":" + num.decode().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class DevServer(devserver_process.DevServer):
    """The devserver of a world on `port` (the e2e build's): its info file
    and its errors beside the store."""

    def __init__(self, cfg, root, port, args=()):
        parent = Path(root).parent
        super().__init__(root, cfg.cert_dir, port, args, info_file=parent / "devserver-info.json",
                         log_path=parent / "devserver.log", program=[sys.executable, str(cfg.devserver)],
                         start_timeout=20)


ZIP = "/%s-2016Client-Windows.zip"   # the store's path of a client version's archive


def add_archive(store, cfg, version, files=None, big=False):
    """The store's archive of a client version: the stand-in client as the
    client executable and a few files, `files` ({name: bytes or text}) too,
    or (big) enough files and bytes that extracting takes a while."""
    path = Path(store) / (ZIP.lstrip("/") % version)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        info = zipfile.ZipInfo("QuastelPlayerWin.exe", time.localtime()[:6])
        info.external_attr = 0o755 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, cfg.standin.read_bytes())
        z.writestr("content/readme.txt", "client %s\n" % version)
        z.writestr("content/textures/readme.txt", "client data\n" * 100)
        z.writestr("Launcher.cfg", "kept\n")
        for name, data in (files or {}).items():
            z.writestr(name, data)
        if big:
            block = bytes(range(256)) * 4096  # 1 MiB, compresses well
            for i in range(64):
                z.writestr("content/big/%02d.bin" % i, block)
            for i in range(1500):
                z.writestr("content/small/%04d.txt" % i, "file %d\n" % i * 20)
    return path


def make_store(root, cfg, version="1.0.0", bootstrapper_version="2.3", bootstrapper=None, files=None):
    """A setup store offering one client version (its archive: add_archive)."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    (root / "version").write_text(version + "\r\n")
    (root / "bootstrapperversion").write_text(bootstrapper_version + "\n")
    if bootstrapper is not None:
        (root / "QuastelBootstrapper.exe").write_bytes(bootstrapper)
    add_archive(root, cfg, version, files)


TICKET = "s3cret-ticket"


def play_link(port, placelauncher="/Game/PlaceLauncher.ashx?placeId=1818", base=None):
    """A quastel-player link of play mode whose PlaceLauncher is `placelauncher`
    on `base` (default: the setup server at `port`), with TICKET."""
    url = quote((base or "https://localhost:%d" % port) + placelauncher, safe="")
    return ("quastel-player://launchmode:play+placelauncherurl:%s+gameinfo:%s+clientyear:2016"
            % (url, TICKET))


def wine_app_dir(prefix):
    """The program's app directory in Wine prefix `prefix`: the user's
    roaming application-data folder's Quastel."""
    user = os.environ.get("USER") or "root"
    return Path(prefix) / "drive_c" / "users" / user / "AppData" / "Roaming" / "Quastel"


_prefix = None
_display = None


def shared_display():
    """One Xvfb for the whole run. Under Wine a prefix's desktop is bound to
    the display of the program that started it, so every Wine program of the
    run must see the same display."""
    global _display
    if _display is None:
        _display = Display()
        atexit.register(_display.close)
    return _display


def wine_tool(cfg, name, *args):
    """The command running Wine's own program `name` (reg, taskkill, cmd...)
    of the prefix. It is named by its full Windows path: a bare name is not a
    file Wine's loader can open, so `wine NAME` first starts start.exe, which
    looks the name up and creates the real program as a second process (a
    failure there reads "ShellExecuteEx failed"). By its path the program is
    the process itself, and its exit status is the command's."""
    return [cfg.wine, "C:\\windows\\system32\\%s.exe" % name, *args]


# Marks a prefix made and set to Windows 10 (a new Wine prefix reports
# Windows 7, and the program's Windows 10 paths and its libraries' would go
# untested). A prefix without it, new or made before, is set on first use.
PREFIX_READY = ".quastel-win10-ready"


def wine_env(cfg, prefix, display):
    return dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=display.name)


def boot_wine_prefix(cfg, prefix, display):
    """Makes `prefix` (when it is not ready) on `display`, reporting Windows
    10, and keeps a server running for it until the test run ends."""
    env = wine_env(cfg, prefix, display)
    if not (Path(prefix) / PREFIX_READY).exists():
        for cmd in ([cfg.wine, "wineboot", "-i"], [cfg.wine, "winecfg", "-v", "win10"]):
            r = subprocess.run(cmd, env=env, capture_output=True, timeout=300)
            if r.returncode:
                raise RuntimeError("making the Wine prefix %s: %s failed (%d): %s"
                                   % (prefix, " ".join(cmd[1:]), r.returncode, r.stderr.decode(errors="replace")))
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)
        (Path(prefix) / PREFIX_READY).touch()
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    # Start Wine's services now, with no pipes for them to inherit.
    subprocess.run(wine_tool(cfg, "cmd", "/c", "exit"), env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    atexit.register(lambda: subprocess.run(["wineserver", "-k"], env=env))


def wine_prefix(cfg):
    """One Wine prefix for the whole end-to-end run, booted once, with a
    persistent server; each World resets the user's state in it."""
    global _prefix
    if _prefix is None:
        _prefix = Path(cfg.exe).parent.parent / "wineprefix"
        boot_wine_prefix(cfg, _prefix, shared_display())
    return _prefix


class World:
    """One test's world. Use as a context manager."""

    def __init__(self, cfg, name, display=None):
        """`display`: a display of the world's own instead of the shared one
        (under Wine the world then gets a prefix of its own on it too)."""
        self.cfg = cfg
        taken = devserver_process.port_taken(cfg.port)
        if taken:
            raise AssertionError("the port this e2e build is bound to, %d, is taken: %s. Another "
                                 "program holds it; end it (or build in another tree: each tree "
                                 "has a port of its own)" % (cfg.port, taken))
        self.dir = Path(tempfile.mkdtemp(prefix="quastel-e2e-%s-" % name))
        self.store = self.dir / "store"
        self.bin = self.dir / "bin"
        self.bin.mkdir()
        exe_name = "QuastelBootstrapper.exe" if cfg.windows else "QuastelBootstrapper"
        self.exe = self.bin / exe_name
        shutil.copy2(cfg.exe, self.exe)
        self.display = display or shared_display()
        self.server = None
        self.started = []
        self.env = dict(os.environ, DISPLAY=self.display.name)
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            self.env.pop(k, None)
        if cfg.windows:
            if display is None:
                self.prefix = wine_prefix(cfg)
            else:
                self.prefix = self.dir / "wineprefix"
                boot_wine_prefix(cfg, self.prefix, display)
            self.env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                            WINEDLLOVERRIDES="mscoree,mshtml=")
            self.app_dir = wine_app_dir(self.prefix)
            # A fresh user: no installation, no scheme keys.
            shutil.rmtree(self.app_dir, ignore_errors=True)
            self.reg("delete", r"HKCU\Software\Classes\quastel-player", "/f")
            self.reg("delete", r"HKCR\quastel-player", "/f")
            # Every Windows profile has its own classes key; a new Wine
            # prefix makes it only on first use.
            self.reg("add", r"HKCU\Software\Classes", "/f", check=True)
        else:
            self.env.update(HOME=str(self.dir / "home"), XDG_CONFIG_HOME=str(self.dir / "config"),
                            XDG_DATA_HOME=str(self.dir / "data"))
            (self.dir / "home").mkdir()
            self.app_dir = self.dir / "config" / "Quastel"
        self.runs = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def start_server(self, **store):
        make_store(self.store, self.cfg, **store)
        self.server = DevServer(self.cfg, self.store, self.cfg.port)
        return self.server

    def reg(self, *args, check=False):
        return run_quiet(wine_tool(self.cfg, "reg", *args), self.env, check=check)

    def close(self):
        for run in self.started:
            run.kill()
        if self.server:
            self.server.close()
        if self.cfg.windows:
            # End whatever the test left running in the prefix, keep the server.
            run_quiet(wine_tool(self.cfg, "taskkill", "/f", "/im", "QuastelPlayerWin.exe"), self.env)
            if self.prefix != _prefix:
                subprocess.run(["wineserver", "-k"], env=self.env)
        if os.environ.get("QUASTEL_E2E_KEEP"):
            print("kept", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ------------------------------------------------------------ the program

    def command(self, exe, *args):
        if self.cfg.windows:
            return [self.cfg.wine, str(exe), *args]
        return [str(exe), *args]

    def installer_windows(self):
        p = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quastel Installer$"],
                           env=self.env, capture_output=True, text=True)
        return p.stdout.split()

    def start(self, *args, exe=None, env=None):
        """Starts the program (the world's copy, or `exe`) with `args`, in
        the world's environment or `env`."""
        # The display is shared by the whole run: a window of an earlier
        # test's program (each world ends its programs when it closes) goes
        # first; programs started side by side from their own copies do not
        # wait. A window taken over from earlier is never this run's.
        if exe is None:
            wait_until(lambda: not self.installer_windows(), 15,
                       lambda: "the windows of earlier runs to close (still open: %s)"
                       % self.installer_windows())
        before = set(self.installer_windows())
        # The pointer out of the way, in the screen's corner: a window that
        # opens under it (where the last one's button was clicked) would
        # draw its button hovered.
        subprocess.run(["xdotool", "mousemove", "0", "0"], env=self.env, check=True, timeout=30)
        self.runs += 1
        exe = exe or self.exe
        trace = exe.parent / "ui-trace.log"
        if trace.exists():
            trace.unlink()
        log = self.dir / ("run-%d.log" % self.runs)
        with open(log, "wb") as out, open(log.with_suffix(".err"), "wb") as err:
            proc = subprocess.Popen(self.command(exe, *args), env=env or self.env, cwd=self.dir,
                                    stdout=out, stderr=err)
        run = Run(self, proc, log, trace, before)
        self.started.append(run)
        return run

    def log_files(self):
        """The program's log files in the app directory, oldest first."""
        return sorted((self.app_dir / "Logs").glob("Quastel-*.log"))

    def shown_path(self, path):
        """A path as the program shows it: under Wine, the Windows form."""
        if not self.cfg.windows:
            return str(path)
        rel = Path(path).relative_to(self.prefix / "drive_c")
        return "C:\\" + "\\".join(rel.parts)

    def version_dir(self, version="1.0.0"):
        return self.app_dir / "Versions" / version

    def client_exe(self, version="1.0.0"):
        return self.version_dir(version) / "Client2016" / "QuastelPlayerWin.exe"


class Run:
    def __init__(self, world, proc, log, trace, stale=()):
        self.world, self.proc, self.log_path, self.trace_path = world, proc, log, trace
        self.stale = set(stale)

    def stdout(self):
        return self.log_path.read_bytes().decode("utf-8", "replace").replace("\r\n", "\n")

    def log(self):
        """Standard output, then standard error."""
        err = self.log_path.with_suffix(".err").read_bytes().decode("utf-8", "replace")
        return self.stdout() + err.replace("\r\n", "\n")

    def trace(self):
        try:
            return self.trace_path.read_text(encoding="utf-8").splitlines()
        except OSError:
            return []

    def state(self, log_lines=10):
        """Where the run stands now: running or its exit status, the end of
        its window trace and of its log (all of it for log_lines=None)."""
        code = self.proc.poll()
        log = self.log().splitlines()
        return "%s; trace: %s; log:\n%s" % ("running" if code is None else "exited %d" % code,
                                            self.trace()[-5:], "\n".join(log[-(log_lines or len(log)):]))

    def wait_trace(self, line, timeout=60):
        return wait_until(lambda: line in self.trace() or (self.proc.poll() is not None and
                                                           line in self.trace()),
                          timeout, lambda: "%r in the window (%s)" % (line, self.state()))

    def wait_log(self, text, timeout=60):
        return wait_until(lambda: text in self.log(), timeout,
                          lambda: "%r in the log (%s)" % (text, self.state(None)))

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("timed out after %g s waiting for the program to end (%s)"
                                 % (timeout, self.state())) from None

    def window(self, timeout=30):
        def find():
            ids = [i for i in self.world.installer_windows() if i not in self.stale]
            return ids[0] if ids else None
        return wait_until(find, timeout, lambda: "the installer window (%s)" % self.state())

    def geometry(self, wid):
        p = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=self.world.env,
                           capture_output=True, text=True, check=True)
        g = dict(line.split("=", 1) for line in p.stdout.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def screenshot(self, path):
        save_window(self.window(), path, self.world.env)
        return path

    def shot_when(self, pred, what, path=None, timeout=30):
        """Screenshots of the window, taken until one's Shot passes `pred`;
        returns that Shot (saved at `path`, else in the world's folder).
        `what` names the awaited state for the time-out's message, which
        also tells why the last shot was not taken, if it was not."""
        wid = self.window()
        path = path or self.world.dir / "window.png"
        failed = []

        def take():
            try:
                save_window(wid, path, self.world.env, timeout=10)
            except (subprocess.TimeoutExpired, subprocess.CalledProcessError) as e:
                failed[:] = [str(e)]  # not mapped yet, or just gone: the deadline decides
                return None
            failed.clear()
            shot = Shot(path)
            return shot if pred(shot) else None
        return wait_until(take, timeout, lambda: "%s (%s%s)" % (
            what, "the last screenshot failed: %s; " % failed[0] if failed else "", self.state()))

    def ready_shot(self, path):
        """A screenshot of the window in its ready state, once the window
        has drawn it: no bar, a button, and the same pixels twice running
        (the status line in the trace comes before the frame that shows it)."""
        last = []

        def ready(shot):
            same = bool(last) and last[0] == shot.raw
            last[:] = [shot.raw]
            return same and button_box(shot) and not bar_drawn(shot)
        self.shot_when(ready, "the window to draw its ready state", path)
        return path

    def click_button(self):
        """Clicks the window's one button (Cancel, or Finish in the ready
        state), found by its fill colour in the lower half of the window
        (the layout moves it when the status text takes more lines) once it
        stands in the same place in two screenshots running."""
        wid = self.window()
        last = []

        def still(shot):
            box = button_box(shot)
            same = box is not None and last == [box]
            last[:] = [box]
            return same
        self.shot_when(still, "the window's button to be drawn", self.world.dir / "click.png")
        x0, y0, x1, y1 = last[0]
        r = subprocess.run(["xdotool", "mousemove", "--window", wid, str((x0 + x1) // 2),
                            str((y0 + y1) // 2), "click", "1"], env=self.world.env,
                           capture_output=True, text=True)
        if r.returncode:
            raise AssertionError("could not click the window's button (xdotool: %s; %s)"
                                 % (r.stderr.strip(), self.state()))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


# The window's colours, dark and light.
DARK = dict(background=(0x1C, 0x1C, 0x1E), track=(0x39, 0x39, 0x3A), green=(0x6B, 0xE4, 0x8F),
            button=(0x2E, 0x2E, 0x31), text=(0xF2, 0xF2, 0xF3))
LIGHT = dict(background=(0xFA, 0xFA, 0xFB), track=(0xE3, 0xE3, 0xE3), green=(0x27, 0xB5, 0x3D),
             button=(0xE9, 0xE9, 0xEC), text=(0x1D, 0x1D, 0x20))


def bar_drawn(shot):
    """The bar's track or block is in a window's Shot: a pixel of their
    colours near the bar's ends (the bar spans the 440-unit width but for 8
    units on each side; looked at 10 units in, at any scale)."""
    inset = shot.w * 10 // 440
    return any(near(shot.px(x, y), pal[k], 3) for x in (inset, shot.w - 1 - inset)
               for y in range(shot.h) for pal in (DARK, LIGHT) for k in ("track", "green"))


def button_box(shot):
    """The box (x0, y0, x1, y1) of the button's fill in the lower half of a
    window's Shot, or None when none is drawn there."""
    points = []
    for y in range(shot.h // 2, shot.h):
        row = [x for x in range(shot.w)
               if any(near(shot.px(x, y), pal["button"], 3) for pal in (DARK, LIGHT))]
        if len(row) >= 40:  # a button's row, not the logo's shadow
            points += [(x, y) for x in row]
    if not points:
        return None
    return (min(p[0] for p in points), min(p[1] for p in points),
            max(p[0] for p in points), max(p[1] for p in points))
