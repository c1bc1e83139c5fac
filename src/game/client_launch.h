// Starting the game client. In play mode the installer run hands over here
// once the client is installed: the launch finds the executable of the latest
// client, turns the script reference into a join script, and starts the
// client detached and hidden with "--url" and that script, in its own folder,
// its output going to a fresh "client-N.log" in the app directory. The
// bootstrapper keeps no link to the client and ends soon after.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/callbacks.h"
#include "core/constants.h"
#include "core/error.h"
#include "launch/launch_options.h"
#include "net/setup_server.h"

namespace quastel {

// `lane` takes no part in the launch; `status` may be empty. The AuthTicket
// of the options is never used. `joinScriptDelay` is the pause of the
// PlaceLauncher polling (tests shorten it).
Status launchClient(const SetupServer& server, const std::filesystem::path& appDir,
                    std::string_view lane, std::string_view clientExe,
                    const StatusCallback& status, const LaunchOptions& options,
                    std::chrono::milliseconds joinScriptDelay = placeLauncherDelay);

// How many of the existing client logs survive the pruning before a launch.
inline constexpr size_t keptClientLogs = 2;

// Removes all but the newest keptClientLogs "client-*.log" files of the app
// directory. Failures of any kind are ignored.
void pruneClientLogs(const std::filesystem::path& appDir);

}  // namespace quastel
