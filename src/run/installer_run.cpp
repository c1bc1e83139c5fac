#include "run/installer_run.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/constants.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process_end.h"

namespace quastel {

namespace {

// The animation's state as the run sees it. `animating` is read and written
// by the run task outside the report mutex only before the installation is
// called and after it returned, when no report can be in progress.
struct Animation {
  RunView& view;
  bool animating = false;

  void start() {
    animating = true;
    view.startAnimation();
  }
  void stop() {
    if (!animating) return;
    view.stopAnimation();
    animating = false;
  }
};

}  // namespace

void runInstallerLogic(const LaunchOptions& options, RunView& view, const RunStages& stages,
                       std::chrono::milliseconds closeDelay) {
  const bool play = options.LaunchMode == "play";
  Animation animation{view};
  animation.start();

  log::printf("Quastel bootstrapper %s \xE2\x80\x94 native client lane: %s\n", bootstrapperVersion,
              clientLane);

  if (Status s = stages.selfUpdate(); !s)
    log::printf("Bootstrapper update check skipped: %v\n", s.error());

  Result<std::filesystem::path> appDir = stages.getAppDir();
  if (!appDir) {
    // The block keeps sliding under the error until the program ends.
    view.showFailure(sformat("Error: %v", appDir.error()));
    return;
  }

  view.setStatus("Checking for client installation...");

  std::mutex reportMutex;
  ProgressCallback progress = [&](std::string_view text, float fraction) {
    std::lock_guard lock(reportMutex);
    if (animation.animating && fraction > 0) animation.stop();
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    view.drawProgress(text, fraction);
  };
  Result<std::string> installed = stages.installClient(*appDir, progress);
  if (!installed) {
    view.showFailure(sformat("Failed to install client: %v", installed.error()));
    animation.stop();
    return;
  }
  if (!animation.animating) animation.start();

  if (Status s = stages.registerProtocol(); !s)
    log::printf("Warning: could not register Windows protocol: %v\n", s.error());
  if (Status s = stages.registerUninstaller(*appDir, *installed); !s)
    log::printf("Warning: could not register the uninstaller: %v\n", s.error());

  if (play) {
    view.setStatus("Starting Quastel...");
    StatusCallback status = [&view](std::string_view text) { view.setStatus(text); };
    if (Status s = stages.launchClient(*appDir, status, options); !s) {
      view.showFailure(sformat("Failed to launch: %v", s.error()));
      animation.stop();
      return;
    }
    // The closing task: the window goes a little after the client started,
    // with the block still sliding. The run itself ends now.
    std::thread([&view, closeDelay] {
      std::this_thread::sleep_for(closeDelay);
      view.closeWindow();
      waitForTheProcessEnd();
    }).detach();
    return;
  }

  animation.stop();
  view.showReady();
}

}  // namespace quastel
