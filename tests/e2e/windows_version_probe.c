/* Prints the Windows version a program with the bootstrapper's manifest
   sees, the three ways the program and its libraries ask:
     windows_version_probe
   "GetVersionExW M.N.B" (the manifest's compatibility section decides what
   it says), "RtlGetVersion M.N.B" (the true version) and "Windows 10 or
   later: yes|no" (VerifyVersionInfoW, as libcurl and GLFW ask). */
#include <stdio.h>
#include <windows.h>

typedef LONG(WINAPI* RtlGetVersionFn)(OSVERSIONINFOW*);

int main(void) {
  OSVERSIONINFOW v;
  ZeroMemory(&v, sizeof v);
  v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExW(&v)) return 2;
#pragma GCC diagnostic pop
  printf("GetVersionExW %lu.%lu.%lu\n", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);

  OSVERSIONINFOW rtl;
  ZeroMemory(&rtl, sizeof rtl);
  rtl.dwOSVersionInfoSize = sizeof rtl;
  RtlGetVersionFn get = (RtlGetVersionFn)(void (*)(void))GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                                                        "RtlGetVersion");
  if (!get || get(&rtl) != 0) return 2;
  printf("RtlGetVersion %lu.%lu.%lu\n", rtl.dwMajorVersion, rtl.dwMinorVersion, rtl.dwBuildNumber);

  OSVERSIONINFOEXW want;
  ZeroMemory(&want, sizeof want);
  want.dwOSVersionInfoSize = sizeof want;
  want.dwMajorVersion = 10;
  want.dwMinorVersion = 0;
  DWORDLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  BOOL ten = VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION, mask);
  printf("Windows 10 or later: %s\n", ten ? "yes" : "no");
  return 0;
}
