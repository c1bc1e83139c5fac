// The copy is made with the core file layer on both systems. A running
// executable cannot be opened for writing (ETXTBSY on Linux, a sharing
// violation on Windows), which is what keeps a bootstrapper from truncating
// the copy it runs from. The copy is executable (0755), since the desktop
// runs it directly; it keeps the name "Quastel.exe" on Linux too, so the app
// directory looks the same on both systems.
#include "desktop/protocol.h"

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"

namespace quastel::windowsprotocol {

Result<fs::path> getAppDir() { return quastel::getAppDir(false); }

bool sameCleanPath(const fs::path& a, const fs::path& b) {
  return a.lexically_normal().native() == b.lexically_normal().native();
}

Result<fs::path> copyExeToAppDir(const fs::path& sourceExe, const fs::path& appDir) {
  fs::path target = appDir / fromUtf8(handlerExeName);
  if (sameCleanPath(sourceExe, target)) return target;

  if (Status made = files::makeDirs(appDir, 0755); !made)
    return errorf("failed to make app dir: %w", made.error());
  Result<files::File> source = files::openRead(sourceExe);
  if (!source) return errorf("failed to open source exe: %w", source.error());
  // An older copy may have lost its executable bits.
  Result<files::File> out =
      files::createOrTruncate(target, {.mode = 0755, .setMode = true, .sharedReadWrite = true});
  if (!out) return errorf("failed to create target exe: %w", out.error());

  Status copied = files::copyData(*source, *out);
  (void)out->close();  // the target first, then the source
  (void)source->close();
  if (!copied) return errorf("failed to copy exe: %w", copied.error());
  return target;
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
