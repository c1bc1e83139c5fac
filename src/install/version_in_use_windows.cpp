#include "core/constants.h"
#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "install/version_store.h"

namespace quastel {

namespace fs = std::filesystem;

bool versionInUse(const fs::path& dir, std::string_view clientExe, InUseProbe probe) {
  // A running program's executable cannot be opened for writing.
  for (std::string_view year : clientYears) {
    fs::path exe = dir / fromUtf8(sformat("Client%s", year)) / fromUtf8(clientExe);
    Result<files::EntryStatus> st = files::entryStatus(exe);
    if (!st || st->kind != files::EntryStatus::file) continue;
    Result<files::File> held = files::holdExclusive(exe);
    if (!held && files::heldElsewhere(held.error())) return true;
  }
  // A folder with an open file in it cannot be moved.
  fs::path aside = dir;
  aside += ".in-use-check";
  if (!files::rename(dir, aside, false)) return true;
  // Something may have opened a file in it meanwhile (a scanner): the move
  // back waits that out.
  if (files::renameWaiting(aside, dir, false)) return false;
  // Still refused. Files are never taken from a folder that is not where
  // it belongs: in use.
  if (probe == InUseProbe::beforeMoves) return true;
  // It could be moved, so no client runs from it, and the caller is about to
  // remove it: it goes under the check's name. Should that fail too, its
  // marker has a later run remove it, so no folder is left under the check's
  // name for good.
  if (files::removeTreeWaiting(aside)) return false;
  if (auto marker = files::createOrTruncate(aside / fromUtf8(pendingRemovalName))) (void)marker->close();
  return false;
}

}  // namespace quastel
