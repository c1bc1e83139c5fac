/*
 * Natively the build machine's paths are this program's own, so hostPath() only normalises,
 * unixPath() only makes the path absolute, and the process id is getpid()'s.
 */
#include <unistd.h>

#include "core/paths.h"
#include "support/host_paths.h"

namespace quastel::test {

std::filesystem::path hostPath(std::string_view buildMachinePath) {
  return fromUtf8(buildMachinePath).lexically_normal();
}

Result<std::string> unixPath(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return pathError("absolute", path, ec);
  return abs.string();
}

std::optional<int> unixProcessId() { return static_cast<int>(getpid()); }

}  // namespace quastel::test
