#include "install/version_store.h"

#include <string>

#include "core/paths.h"

namespace quastel {

bool isPlainFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

std::filesystem::path versionStoreDir(const std::filesystem::path& appDir) {
  return (appDir / "Versions").lexically_normal();
}

std::filesystem::path versionDir(const std::filesystem::path& appDir, std::string_view version) {
  return versionStoreDir(appDir) / fromUtf8(version);
}

std::filesystem::path clientDir(const std::filesystem::path& appDir, std::string_view version,
                                std::string_view year) {
  return versionDir(appDir, version) / fromUtf8(std::string("Client") + std::string(year));
}

}  // namespace quastel
