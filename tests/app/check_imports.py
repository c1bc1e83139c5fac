"""The Windows exe must be a GUI-subsystem program that imports system DLLs
only: no libstdc++-6.dll, libwinpthread-1.dll, zlib1.dll or libcurl.dll to
ship beside it. And only KnownDLLs statically: Windows looks for any other
import in the exe's own folder before the program runs, so those are
delay-loaded (cmake/DelayLoad.cmake)."""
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
    "version.dll", "comdlg32.dll", "winspool.drv", "rpcrt4.dll", "dbghelp.dll", "rstrtmgr.dll",
}
foreign = [d for d in dlls if d not in system and not d.startswith("api-ms-win-")]
# Windows 10's KnownDLLs (HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs).
known = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll",
    "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll",
    "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
}
searched = [d for d in dlls if d not in known]
gui = re.search(r"Subsystem\s+00000002", out) is not None
print("imports:", ", ".join(dlls))
if foreign or searched or not gui:
    print("FAIL: non-system DLLs:", foreign, "static imports that are not KnownDLLs:", searched,
          "GUI subsystem:", gui)
    sys.exit(1)
print("1 passed, 0 failed")
