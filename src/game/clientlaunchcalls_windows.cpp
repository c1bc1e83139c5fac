#include <windows.h>

#include "game/clientlaunchcalls.h"

namespace quastel::clientlaunchcalls {

void SetupProcAttr(ProcessDescription& desc) {
  desc.Attr.HideWindow = true;
  desc.Attr.CreationFlags = clientCreationFlags;
  // Inheritable, since the child gets it through its start-up information.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return;
  desc.Attr.Stdin = desc.Attr.Stdout = desc.Attr.Stderr = nul;
}

}  // namespace quastel::clientlaunchcalls
