#include "desktop/protocol.h"

#include "core/format.h"
#include "core/paths.h"

namespace quastel::windowsprotocol {

Result<fs::path> getAppDir() {
  auto config = userConfigDir();
  if (!config) return config.takeError();
  return *config / "Quastel";
}

bool sameCleanPath(const fs::path& a, const fs::path& b) {
  return a.lexically_normal().native() == b.lexically_normal().native();
}

Result<fs::path> copySelfToAppDir(const fs::path& appDir) {
  auto self = executablePath();
  if (!self) return errorf("failed to get executable path: %w", self.error());
  return copyExeToAppDir(*self, appDir);
}

namespace {

Status registerCopy(Result<fs::path> copy) {
  if (!copy) return errorf("failed to copy bootstrapper: %w", copy.error());
  return registerHandler(*copy);
}

}  // namespace

Status RegisterWindowsProtocol() {
  auto appDir = getAppDir();
  if (!appDir) return errorf("failed to get app dir: %w", appDir.error());
  return registerCopy(copySelfToAppDir(*appDir));
}

Status registerProtocolFrom(const fs::path& sourceExe, const fs::path& appDir) {
  return registerCopy(copyExeToAppDir(sourceExe, appDir));
}

}  // namespace quastel::windowsprotocol
