// Brings the per-user client installation up to date with the setup server:
// asks for the latest version, decides from the version file and the client
// executable whether anything has to be done, and if so downloads and
// extracts one archive per client year, then removes every other version.
//
// Each year's archive is extracted into a staging folder beside its client
// folder ("Client2016.partial") and renamed into place only once the whole
// archive is out and on the disk, so the client executable appears in the
// layout only after a complete extraction, also across a power cut. A
// staging folder left by a killed run is never looked at: the client folder
// is missing, so the next run installs again and its clearing step removes
// the leftover. Only one whose rename into place was refused carries a
// ready marker (clientReadyMarker), and the next run renames it; one a delta
// update was moving the old version's files into has its journal, which the
// next run finishes or undoes first (delta_moves.h).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/callbacks.h"
#include "core/error.h"
#include "core/file.h"
#include "net/setup_server.h"

namespace quastel {

// Reports stages through `progress` (on the calling thread only) and logs to
// standard output. One installation at a time per app directory: a run
// that has anything to change holds the install lock for that work, and a
// second one waits for it (with "Waiting for another installation to
// finish..." at 0) and then makes its own check again, which finds the first
// one's work done. Runs that find everything in place take no lock.
Status checkAndInstallClient(const SetupServer& server, const std::filesystem::path& appDir,
                             std::string_view lane, std::string_view clientExe,
                             const ProgressCallback& progress);
// The same, answering the client version that is installed once it succeeded
// (what the uninstaller's entry shows).
Result<std::string> installLatestClient(const SetupServer& server,
                                        const std::filesystem::path& appDir,
                                        std::string_view lane, std::string_view clientExe,
                                        const ProgressCallback& progress);

// What the app directory holds for the latest version, read before anything
// is changed.
struct InstallFacts {
  // The latest version's version file, trimmed; empty when it cannot be read.
  std::optional<std::string> installed;
  // Whether the folder the version file names exists (only looked at when
  // the text is a plain folder name).
  bool installedDirExists = false;
  // The client years whose executable is missing.
  std::vector<std::string> missingExecutables;
};
InstallFacts readInstallFacts(const std::filesystem::path& appDir, std::string_view latest,
                              std::string_view clientExe);

// What a run does, decided from the facts alone.
struct InstallPlan {
  // False: everything is in place ("Client is up to date").
  bool install = false;
  // The installed version to log as a mismatch.
  std::optional<std::string> mismatch;
  // The version folder to remove before anything else.
  std::optional<std::string> removeFirst;
  // The years to download and extract, in order (after the version folder
  // is cleared and its version file written); once all succeeded every
  // other version folder goes.
  std::vector<std::string> years;
};
InstallPlan planInstall(std::string_view latest, const InstallFacts& facts);

// The install lock: "install.lock" in the app directory, held exclusively;
// the system lets go of it when its holder dies.
inline constexpr std::string_view installLockName = "install.lock";
// Holds the install lock, waiting as long as another process holds it (then
// calling `waiting` once first). Any other error (the lock cannot be made or
// taken) is returned: nothing that needs the lock goes ahead without it.
Result<files::File> holdInstallLock(const std::filesystem::path& appDir,
                                    const std::function<void()>& waiting);

// Where a year's archive is extracted before it becomes the client folder.
std::filesystem::path clientStagingDir(const std::filesystem::path& appDir,
                                       std::string_view version, std::string_view year);
// Beside the staging folder: written last, once the staging folder is
// complete and on the disk and only its rename into place was refused (a
// file in it held open by another program past the wait). The next run then
// renames the staging folder instead of downloading again.
std::filesystem::path clientReadyMarker(const std::filesystem::path& appDir,
                                        std::string_view version, std::string_view year);

}  // namespace quastel
