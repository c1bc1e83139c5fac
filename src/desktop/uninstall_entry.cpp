/*
 * Puts the uninstaller into the app directory, then has the platform's entry written.
 * registerUninstaller runs the two in that order, so no new entry is written when the program it
 * would name could not be placed. versionStoreKiB supplies the size for that entry by walking the
 * version store.
 */
#include "desktop/uninstall_entry.h"

#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/layout.h"
#include "core/log.h"
#include "core/paths.h"

namespace quastel::windowsprotocol {

Status placeUninstaller(const fs::path& appDir, std::string_view bytes) {
  const fs::path target = appDir / fromUtf8(layout::uninstallerName);
  // Reading up to one byte more than expected keeps a longer file from passing as equal: for 16
  // bytes the limit is 17.
  if (Result<std::string> present = files::readWholeFile(target, bytes.size() + 1);
      present && *present == bytes)
    return {};
  if (Status made = files::makeDirs(appDir, 0755); !made) return made;
  Result<files::File> out = files::createNew(appDir, "Uninstall-", ".tmp", {.mode = 0755});
  if (!out) return out.takeError();
  const fs::path written = out->path();
  Status s = out->write(bytes);
  // Closed before the rename in either case; a close error counts only if the write succeeded, so
  // the first error is the one reported.
  if (Status closed = out->close(); s && !closed) s = closed;
  // A scanner may be looking at the one in place.
  if (s) s = files::renameWaiting(written, target, true);
  if (!s) (void)files::removeFile(written);
  return s;
}

uint64_t versionStoreKiB(const fs::path& appDir) {
  // Through the file layer's listing: a client's deep files pass 260
  // characters, where std::filesystem's own walk stops on Windows.
  uint64_t bytes = 0;
  std::vector<fs::path> folders{appDir / fromUtf8(layout::versionStoreName)};
  // A folder that cannot be listed adds nothing. Links are skipped, so the walk cannot loop or
  // leave the store.
  while (!folders.empty()) {
    const fs::path dir = std::move(folders.back());
    folders.pop_back();
    Result<std::vector<files::FolderEntry>> entries = files::listFolder(dir);
    if (!entries) continue;
    for (const files::FolderEntry& e : *entries) {
      if (e.isLink) continue;
      if (e.isFolder) folders.push_back(dir / fromUtf8(e.name));
      else bytes += e.size;
    }
  }
  return (bytes + 1023) / 1024;
}

Status registerUninstaller(const fs::path& appDir, std::string_view clientVersion,
                           std::string_view uninstaller) {
  if (Status s = placeUninstaller(appDir, uninstaller); !s)
    return errorf("failed to place uninstaller: %w", s.error());
  if (Status s = writeUninstallEntry(appDir, clientVersion); !s)
    return errorf("failed to write the Apps & features entry: %w", s.error());
  log::filef("Registered the uninstaller %s for client version %s\n",
             appDir / fromUtf8(layout::uninstallerName), clientVersion);
  return {};
}

}  // namespace quastel::windowsprotocol
