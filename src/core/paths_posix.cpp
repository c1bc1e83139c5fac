#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/paths.h"

namespace quastel {

namespace {

Result<fs::path> readExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      std::error_code ec(errno, std::generic_category());
      return pathError("readlink", "/proc/self/exe", ec);
    }
    if (static_cast<size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// The path is taken once, like the module file name on Windows: after a
// self-update renames the running file, /proc/self/exe would follow it to
// its ".old" name, while the program means the path it was started from.
Result<fs::path> executablePath() {
  static const Result<fs::path> path = readExecutablePath();
  return path;
}

Result<fs::path> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Result<fs::path> temporaryDir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return Error("temporary folder: " + ec.message(), ec);
  return dir;
}

}  // namespace quastel
