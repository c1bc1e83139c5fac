"""The Windows exe must be a GUI-subsystem program that imports system DLLs
only: no libstdc++-6.dll, libwinpthread-1.dll, zlib1.dll or libcurl.dll to
ship beside it."""
import re
import subprocess
import sys

objdump, exe = sys.argv[1], sys.argv[2]
out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
dlls = sorted(set(d.lower() for d in re.findall(r"DLL Name: (\S+)", out)))
system = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
    "advapi32.dll", "msvcrt.dll", "ws2_32.dll", "crypt32.dll", "bcrypt.dll", "secur32.dll",
    "normaliz.dll", "wldap32.dll", "opengl32.dll", "shlwapi.dll", "comctl32.dll", "imm32.dll",
    "winmm.dll", "iphlpapi.dll", "dwmapi.dll", "uxtheme.dll", "userenv.dll", "ntdll.dll",
    "version.dll", "comdlg32.dll", "winspool.drv", "rpcrt4.dll", "dbghelp.dll",
}
foreign = [d for d in dlls if d not in system and not d.startswith("api-ms-win-")]
gui = re.search(r"Subsystem\s+00000002", out) is not None
print("imports:", ", ".join(dlls))
if foreign or not gui:
    print("FAIL: non-system DLLs:", foreign, "GUI subsystem:", gui)
    sys.exit(1)
print("1 passed, 0 failed")
