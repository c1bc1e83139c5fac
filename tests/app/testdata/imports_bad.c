/* What check_imports.py must reject: a console program (no GUI subsystem)
   with a static import of a system DLL that is not a KnownDLL (dwmapi.dll,
   looked for beside the program first) and of a DLL of no system's. */
#include <windows.h>
#include <dwmapi.h>

__declspec(dllimport) int quastel_foreign(void);

int main(void) {
  BOOL on = FALSE;
  DwmIsCompositionEnabled(&on);
  return quastel_foreign() + (on ? 1 : 0);
}
