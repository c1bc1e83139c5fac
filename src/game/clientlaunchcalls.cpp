#include "game/clientlaunchcalls.h"

namespace quastel::clientlaunchcalls {

void SetupProcAttr(ProcessDescription& desc) {
  desc.hidden = true;
  desc.detached = true;
  desc.newGroup = true;
  desc.foreground = true;
  desc.in = desc.out = desc.err = processes::Stream::of(processes::openNullDevice());
}

}  // namespace quastel::clientlaunchcalls
