#include "app/program_stages.h"

#include "core/constants.h"
#include "core/paths.h"
#include "desktop/protocol.h"
#include "game/client_launch.h"
#include "install/client_install.h"
#include "update/self_update.h"

namespace quastel {

RunStages programStages(const SetupServer& server) {
  RunStages s;
  s.selfUpdate = [&server] { return maybeSelfUpdate(server, clientLane, clientExecutable); };
  s.getAppDir = [] { return getAppDir(); };
  s.installClient = [&server](const fs::path& appDir, const ProgressCallback& progress) {
    return checkAndInstallClient(server, appDir, clientLane, clientExecutable, progress);
  };
  s.registerProtocol = [] { return windowsprotocol::RegisterWindowsProtocol(); };
  s.launchClient = [&server](const fs::path& appDir, const StatusCallback& status,
                             const LaunchOptions& options) {
    return launchClient(server, appDir, clientLane, clientExecutable, status, options);
  };
  return s;
}

}  // namespace quastel
