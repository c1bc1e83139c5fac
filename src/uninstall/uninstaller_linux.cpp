// The Linux uninstaller: "Uninstall.exe" in the app directory, like the copy
// "Quastel.exe" beside it. It asks on the terminal (or not at all with
// "/S"), refuses while the client or a bootstrapper of this app directory
// runs, and otherwise removes the installation, the desktop entry and its
// mimeapps.list line, and last itself and the app folder: a running program
// may unlink its own file here.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/args.h"
#include "core/file.h"
#include "core/format.h"
#include "core/held_files.h"
#include "core/layout.h"
#include "core/paths.h"
#include "desktop/protocol.h"

namespace {

namespace fs = std::filesystem;
using namespace quastel;

bool inside(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

enum class InUse { nothing, client, bootstrapper };

// Another process of this user runs from the app directory (the client from
// the version store, a bootstrapper from the copy) or has a bootstrapper's
// log file open (every run keeps its own open while it lives), or holds the
// install lock.
// `lockHeld`: this process holds the install lock itself.
InUse whatRuns(const fs::path& appDir, bool lockHeld) {
  const fs::path store = appDir / layout::versionStoreName;
  const fs::path logs = appDir / layout::logsName;
  const std::string self = std::to_string(::getpid());
  InUse found = InUse::nothing;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == self) continue;
    std::error_code linkEc;
    // Another user's processes cannot be read: not ours to be in the way of.
    fs::path exe = fs::read_symlink(it->path() / "exe", linkEc);
    if (!linkEc && inside(exe, store)) return InUse::client;
    if (!linkEc && inside(exe, appDir)) found = InUse::bootstrapper;
    std::error_code fdEc;
    for (fs::directory_iterator fd(it->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd;
         fd.increment(fdEc)) {
      std::error_code targetEc;
      fs::path target = fs::read_symlink(fd->path(), targetEc);
      if (!targetEc && inside(target, logs)) found = InUse::bootstrapper;
    }
  }
  if (found != InUse::nothing || lockHeld) return found;
  // Looked at without making it: a refusal leaves nothing behind.
  const fs::path lockPath = appDir / layout::installLockName;
  if (!fs::exists(lockPath, ec)) return InUse::nothing;
  Result<files::File> lock = files::holdExclusive(lockPath);
  if (!lock && files::heldElsewhere(lock.error())) return InUse::bootstrapper;
  return InUse::nothing;
}

int tell(std::string_view text, int status) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return status;
}

std::string refusal(InUse what) {
  return what == InUse::client
             ? "Quastel cannot be uninstalled while the game is running. Close the game, then "
               "uninstall Quastel again. Nothing was removed."
             : "Quastel cannot be uninstalled while the Quastel Installer is running. Close the "
               "Quastel Installer, then uninstall Quastel again. Nothing was removed.";
}

// Removes everything of the installation but this program and the folder;
// the first failure, if any.
Status removeInstallation(const fs::path& appDir) {
  // The temporary archives the program recorded: nobody holds them now that
  // no bootstrapper runs. Other programs' files there stay.
  heldfiles::sweepTemporary(appDir);
  std::optional<Error> first;
  auto remove = [&](Status s) {
    if (!s && !first) first = s.takeError();
  };
  remove(files::removeTree(appDir / layout::versionStoreName));
  remove(files::removeTree(appDir / layout::downloadsName));
  remove(files::removeTree(appDir / layout::temporaryRecordName));
  remove(files::removeTree(appDir / layout::logsName));
  std::error_code ec;
  for (fs::directory_iterator it(appDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with(layout::clientLogPrefix) && n.ends_with(layout::clientLogSuffix))
      remove(files::removeFile(it->path()));
  }
  const fs::path copy = appDir / layout::handlerCopyName;
  for (std::string_view suffix : layout::handlerCopySuffixes)
    remove(files::removeTree(fs::path(copy) += suffix));
  remove(files::removeFile(copy));
  if (first) return *first;
  return {};
}

bool confirmed(const fs::path& appDir) {
  std::fprintf(stderr, "Remove Quastel (the game client, its logs and the quastel-player link "
                       "handler) from %s? [y/N] ",
               appDir.c_str());
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = processArguments(argc, argv);
  bool quiet = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == layout::quietSwitch || args[i] == "/s") {
      quiet = true;
    } else {
      return tell(sformat("Unknown argument: %s\nUsage: Uninstall.exe [/S]", args[i]),
                  layout::exitMisplaced);
    }
  }
  Result<fs::path> self = executablePath();
  if (!self) return tell(sformat("Cannot find this program's own path: %v", self.error()), layout::exitFailed);
  const fs::path appDir = self->parent_path();
  // Only from the Quastel folder it was placed in: what it removes is named
  // relative to its own folder.
  if (appDir.filename() != layout::appFolder || self->filename() != layout::uninstallerName)
    return tell(sformat("This uninstaller removes Quastel from the folder it was installed in, "
                        "and it is not there: %s",
                        *self),
                layout::exitMisplaced);

  if (InUse what = whatRuns(appDir, false); what != InUse::nothing)
    return tell(refusal(what), layout::exitInUse);
  if (!quiet) {
    if (!::isatty(STDIN_FILENO))
      return tell("Nothing was removed: run Uninstall.exe from a terminal to confirm, or with /S "
                  "to remove Quastel without asking.",
                  layout::exitCancelled);
    if (!confirmed(appDir)) return tell("Nothing was removed.", layout::exitCancelled);
  }

  // The install lock, held for the removal: a bootstrapper that starts now
  // waits for it instead of installing into a folder that is going.
  const fs::path lockPath = appDir / layout::installLockName;
  std::error_code ec;
  const bool lockExisted = fs::exists(lockPath, ec);
  Result<files::File> lock = files::holdExclusive(lockPath);
  if (!lock && files::heldElsewhere(lock.error()))
    return tell(refusal(InUse::bootstrapper), layout::exitInUse);
  if (InUse what = whatRuns(appDir, lock.ok()); what != InUse::nothing) {
    if (!lockExisted) (void)files::removeFile(lockPath);  // nothing of ours is left behind
    return tell(refusal(what), layout::exitInUse);
  }

  if (Status removed = removeInstallation(appDir); !removed)
    // The desktop entry stays, and so does this program, so the user can
    // try again.
    return tell(sformat("Quastel could not be removed completely: %v", removed.error()),
                layout::exitFailed);
  if (Status s = windowsprotocol::unregisterHandler(appDir / layout::handlerCopyName); !s)
    tell(sformat("Warning: could not remove the quastel-player link handler: %v", s.error()), 0);
  (void)files::removeFile(appDir / layout::installLockName);
  if (lock) (void)lock->close();
  (void)files::removeFile(*self);
  fs::remove(appDir, ec);  // only when empty: the rest stays
  if (!quiet) std::fprintf(stderr, "Quastel was removed.\n");
  return layout::exitRemoved;
}
