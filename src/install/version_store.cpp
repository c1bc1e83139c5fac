#include "install/version_store.h"

#include <string>

#include "core/paths.h"
#include "zip/zip_fs.h"

namespace quastel {

std::string_view folderNameProblem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names no folder of its own";
  if (name.find_first_of("/\\:") != std::string_view::npos)
    return "it holds a slash, a backslash or a colon";
  if (!zipfs::nameElementAllowed(name))
    return "Windows would not keep it as it is (a trailing dot or blank, a device name, or a "
           "reserved character)";
  return {};
}

bool isPlainFolderName(std::string_view name) { return folderNameProblem(name).empty(); }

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
