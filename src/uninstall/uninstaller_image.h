// The uninstaller the bootstrapper carries: the program built from this
// folder, deflated into the bootstrapper's executable at build time, so
// every bootstrapper (a self-updated one too) places the uninstaller that
// was built with it.
#pragma once

#include <string>

#include "core/error.h"

namespace quastel::uninstall {

// The uninstaller's bytes, inflated.
Result<std::string> uninstallerImage();

}  // namespace quastel::uninstall
