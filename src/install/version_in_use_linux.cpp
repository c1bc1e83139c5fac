#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "install/version_store.h"

namespace quastel {

namespace fs = std::filesystem;

namespace {

// `path` is `dir` or lies inside it (both absolute and normal).
bool inside(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

}  // namespace

bool versionInUse(const fs::path& dir, std::string_view, InUseProbe) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::error_code linkEc;
    // Another user's processes cannot be read: not ours to be in the way of.
    fs::path exe = fs::read_symlink(it->path() / "exe", linkEc);
    if (!linkEc && inside(exe, folder)) return true;
  }
  return false;
}

}  // namespace quastel
