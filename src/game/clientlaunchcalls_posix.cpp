#include <fcntl.h>

#include "game/clientlaunchcalls.h"

namespace quastel::clientlaunchcalls {

void SetupProcAttr(ProcessDescription& desc) {
  desc.Attr.HideWindow = true;
  desc.Attr.CreationFlags = clientCreationFlags;
  desc.Attr.NewSession = true;
  // Close-on-exec: the child gets it only through the spawn's dup2.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  desc.Attr.Stdin = desc.Attr.Stdout = desc.Attr.Stderr = null;
}

}  // namespace quastel::clientlaunchcalls
