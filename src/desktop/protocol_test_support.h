// What the registration tests share: the stand-in for the registered
// handler (tests/programs/protocol_helper.cpp).
#pragma once

#include <filesystem>

#include "support/host_paths.h"

namespace quastel::windowsprotocol::test {

inline std::filesystem::path helperExe() {
  return quastel::test::hostPath(QUASTEL_PROTOCOL_HELPER_EXE);
}

}  // namespace quastel::windowsprotocol::test
