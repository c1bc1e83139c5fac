/*
 * Fills a RunStages with lambdas that tie the run's steps to one setup server, the client lane and
 * executable constants, and the platform's registration functions. Nothing is fetched, registered
 * or started here; that work happens when the run calls a stage. The stages that need the server
 * hold a reference to it, so it must outlive the returned object.
 */
#include "app/program_stages.h"

#include "core/constants.h"
#include "core/format.h"
#include "core/layout.h"
#include "core/paths.h"
#include "desktop/protocol.h"
#include "desktop/uninstall_entry.h"
#include "game/client_launch.h"
#include "install/client_install.h"
#include "uninstall/uninstaller_image.h"
#include "update/self_update.h"

namespace quastel {

// The uninstaller names what it removes itself (it is built without these
// units); here both sides meet.
static_assert(layout::installLockName == installLockName);
static_assert(layout::handlerCopyName == windowsprotocol::handlerExeName);
static_assert(layout::appFolder == appFolderName);

RunStages programStages(const SetupServer& server) {
  RunStages s;
  s.selfUpdate = [&server] { return maybeSelfUpdate(server, clientLane, clientExecutable); };
  s.getAppDir = [] { return getAppDir(); };
  s.installClient = [&server](const fs::path& appDir, const ProgressCallback& progress) {
    return installLatestClient(server, appDir, clientLane, clientExecutable, progress);
  };
  s.registerProtocol = [] { return windowsprotocol::RegisterWindowsProtocol(); };
  s.registerUninstaller = [](const fs::path& appDir, std::string_view clientVersion) -> Status {
    // The image is unpacked before anything is registered, so a failure here returns early and
    // leaves no uninstall entry from this stage.
    Result<std::string> image = uninstall::uninstallerImage();
    if (!image) return errorf("failed to unpack uninstaller: %w", image.error());
    return windowsprotocol::registerUninstaller(appDir, clientVersion, *image);
  };
  s.launchClient = [&server](const fs::path& appDir, const StatusCallback& status,
                             const LaunchOptions& options) {
    return launchClient(server, appDir, clientLane, clientExecutable, status, options);
  };
  return s;
}

}  // namespace quastel
