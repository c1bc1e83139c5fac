// The build machine's paths as a test program sees them. The Windows tests
// run under Wine on the Linux machine that built them: what CMake compiles in
// ($<TARGET_FILE:...>, fixture folders) is a Linux path, which Wine shows as
// drive Z:, and a Linux program started from a Windows test (the devserver)
// must be given Linux paths again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quastel::test {

// Whether this is the Windows build of the tests (run under Wine).
#ifdef _WIN32
inline constexpr bool onWindows = true;
#else
inline constexpr bool onWindows = false;
#endif

// An absolute path of the build machine as this program opens it: the same
// natively, on drive Z: under Wine.
std::filesystem::path hostPath(std::string_view buildMachinePath);
// The reverse: the build machine's (Unix) path of a path of this program.
Result<std::string> unixPath(const std::filesystem::path& path);
// This process's Unix process id, when a Linux program can watch it (not
// under Wine).
std::optional<int> unixProcessId();

}  // namespace quastel::test
