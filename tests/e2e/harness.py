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
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request
import ssl
import zipfile
from pathlib import Path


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


class DevServer:
    def __init__(self, cfg, root, port, args=()):
        self.info_file = Path(root).parent / "devserver-info.json"
        self.errors = open(Path(root).parent / "devserver.log", "w")
        self.proc = subprocess.Popen(
            ["python3", str(cfg.devserver), "--root", str(root), "--port", str(port),
             "--cert-dir", str(cfg.cert_dir), "--info-file", str(self.info_file),
             "--max-lifetime", "600", *args],
            stdout=subprocess.DEVNULL, stderr=self.errors)
        self.info = wait_until(self._read_info, 20, lambda: "the devserver (%s)" % self._state())
        if "error" in self.info:
            raise RuntimeError(self.info["error"])
        self.port = self.info["port"]
        self.ctx = ssl.create_default_context(cafile=self.info["ca"])

    def _state(self):
        code = self.proc.poll()
        errors = Path(self.errors.name).read_text(errors="replace").strip()
        return "%s; its errors: %s" % ("running" if code is None else "exited %d" % code,
                                       errors or "none")

    def _read_info(self):
        try:
            return json.loads(self.info_file.read_text())
        except (OSError, ValueError):
            return None

    def control(self, name, payload=None, method="POST"):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request("https://localhost:%d/_control/%s" % (self.port, name),
                                     data=data, method=method if data else "GET")
        with urllib.request.urlopen(req, context=self.ctx, timeout=10) as r:
            return r.read().decode()

    def count(self, path):
        return int(self.control("count?path=" + urllib.request.quote(path), method="GET"))

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.errors.close()


def make_store(root, cfg, version="1.0.0", bootstrapper_version="2.3", bootstrapper=None):
    """A setup store offering one client version whose archive holds the
    stand-in client as the client executable."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    (root / "version").write_text(version + "\r\n")
    (root / "bootstrapperversion").write_text(bootstrapper_version + "\n")
    if bootstrapper is not None:
        (root / "QuastelBootstrapper.exe").write_bytes(bootstrapper)
    with zipfile.ZipFile(root / ("%s-2016Client-Windows.zip" % version), "w",
                         zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("QuastelPlayerWin.exe", time.localtime()[:6])
        info.external_attr = 0o755 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, cfg.standin.read_bytes())
        z.writestr("content/textures/readme.txt", "client data\n" * 100)
        z.writestr("Launcher.cfg", "kept\n")


_prefix = None
_display = None


def shared_display():
    """One Xvfb for the whole run. Under Wine a prefix's desktop is bound to
    the display of the program that started it, so every Wine program of the
    run must see the same display."""
    global _display
    if _display is None:
        _display = Display()
        import atexit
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


def boot_wine_prefix(cfg, prefix, display):
    """Boots `prefix` (when new) on `display` and keeps a server running for
    it until the test run ends."""
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=display.name)
    if not (Path(prefix) / "system.reg").exists():
        subprocess.run([cfg.wine, "wineboot", "-i"], env=env, capture_output=True, timeout=300)
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)
    subprocess.run(["wineserver", "-p"], env=env, check=True)
    # Start Wine's services now, with no pipes for them to inherit.
    subprocess.run(wine_tool(cfg, "cmd", "/c", "exit"), env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    import atexit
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
        self.dir = Path(tempfile.mkdtemp(prefix="quastel-e2e-%s-" % name))
        self.store = self.dir / "store"
        self.bin = self.dir / "bin"
        self.bin.mkdir()
        exe_name = "QuastelBootstrapper.exe" if cfg.windows else "QuastelBootstrapper"
        self.exe = self.bin / exe_name
        shutil.copy2(cfg.exe, self.exe)
        self.display = display or shared_display()
        self.server = None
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
            user = os.environ.get("USER") or "root"
            self.app_dir = self.prefix / "drive_c" / "users" / user / "AppData" / "Roaming" / "Quastel"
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

    def start(self, *args, exe=None):
        # The display is shared by the whole run: let a window of an earlier
        # test's program go first (programs started side by side from their
        # own copies do not wait), and never take one that was there before.
        if exe is None:
            try:
                wait_until(lambda: not self.installer_windows(), 15, "earlier windows to go")
            except AssertionError:
                pass
        before = set(self.installer_windows())
        self.runs += 1
        exe = exe or self.exe
        trace = exe.parent / "ui-trace.log"
        if trace.exists():
            trace.unlink()
        log = self.dir / ("run-%d.log" % self.runs)
        with open(log, "wb") as out, open(log.with_suffix(".err"), "wb") as err:
            proc = subprocess.Popen(self.command(exe, *args), env=self.env, cwd=self.dir,
                                    stdout=out, stderr=err)
        return Run(self, proc, log, trace, before)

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

    def click_button(self):
        """Clicks the window's one button (Cancel, or Finish in the ready
        state), found by its fill colour in the lower half of the window:
        the layout moves it when the status text takes more lines."""
        wid = self.window()
        x, y, w, h = self.geometry(wid)
        path = self.world.dir / "click.png"
        fills = [(0x2E, 0x2E, 0x31), (0xE9, 0xE9, 0xEC)]  # dark, light
        deadline = time.monotonic() + 15
        points = []
        # Until the window has drawn its button (a window that has just
        # appeared may not have drawn anything yet).
        while not points and time.monotonic() < deadline:
            try:
                save_window(wid, path, self.world.env, timeout=10)
            except (subprocess.TimeoutExpired, subprocess.CalledProcessError):
                time.sleep(0.2)
                continue
            shot = Shot(path)
            for py in range(shot.h // 2, shot.h):
                row = [px for px in range(shot.w)
                       if any(near(shot.px(px, py), f, 3) for f in fills)]
                if len(row) >= 40:  # a button's row, not the logo's shadow
                    points += [(px, py) for px in row]
            if not points:
                time.sleep(0.2)
        time.sleep(0.3)
        if points:
            cx = (min(p[0] for p in points) + max(p[0] for p in points)) // 2
            cy = (min(p[1] for p in points) + max(p[1] for p in points)) // 2
        else:
            cx, cy = w // 2, button_center_y(h)
        for attempt in range(3):
            r = subprocess.run(["xdotool", "mousemove", "--window", wid, str(cx), str(cy),
                                "click", "1"], env=self.world.env)
            if r.returncode == 0:
                return
            time.sleep(0.5)
            wid = self.window()
        raise AssertionError("could not click the window's button")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def button_center_y(height):
    # Set from the window's layout; see tests of the window for the geometry.
    return height * 212 // 280
