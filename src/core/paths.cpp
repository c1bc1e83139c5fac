/*
 * Converts between UTF-8 text and native paths by way of char8_t strings, which std::filesystem
 * reads as UTF-8 on every platform, and builds the app directory and path errors on top.
 */
#include "core/paths.h"

#include "core/constants.h"
#include "core/file.h"
#include "core/format.h"

namespace quastel {

fs::path fromUtf8(std::string_view text) {
  std::u8string u8(reinterpret_cast<const char8_t*>(text.data()), text.size());
  return fs::path(u8);
}

std::string toUtf8(const fs::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

Result<fs::path> getAppDir(bool create) {
  Result<fs::path> config = userConfigDir();
  if (!config) return config.takeError();
  fs::path dir = *config / fromUtf8(appFolderName);
  if (create) {
    if (Status made = files::makeDirs(dir, 0755); !made) return made.takeError();
  }
  return dir;
}

Error pathError(std::string_view op, const fs::path& path, std::error_code code) {
  // make_preferred changes the path it is called on, so it works on a copy.
  fs::path shown = path;
  return Error(sformat("%s %s: %s", op, shown.make_preferred(), code.message()), code);
}

}  // namespace quastel
