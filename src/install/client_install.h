// Brings the per-user client installation up to date with the setup server:
// asks for the latest version, decides from the version file and the client
// executable whether anything has to be done, and if so downloads and
// extracts one archive per client year, then removes every other version.
//
// Each year's archive is extracted into a staging folder beside its client
// folder ("Client2016.partial") and renamed into place only once the whole
// archive is out, so the client executable appears in the layout only after
// a complete extraction. A staging folder left by a killed run is never
// looked at: the client folder is missing, so the next run installs again
// and its clearing step removes the leftover.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/callbacks.h"
#include "core/error.h"
#include "net/setup_server.h"

namespace quastel {

// Reports stages through `progress` (on the calling thread only) and logs to
// standard output.
Status checkAndInstallClient(const SetupServer& server, const std::filesystem::path& appDir,
                             std::string_view lane, std::string_view clientExe,
                             const ProgressCallback& progress);

// Where a year's archive is extracted before it becomes the client folder.
std::filesystem::path clientStagingDir(const std::filesystem::path& appDir,
                                       std::string_view version, std::string_view year);

}  // namespace quastel
