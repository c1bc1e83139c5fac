// The installer run: the one background task that drives every stage in
// order (self-update, app directory, client installation, protocol
// registration and, in play mode, the client launch) and reports to the
// window. It owns the progress bar's animation and the two display callbacks
// the stages report through.
//
// The run never touches a widget: everything it shows goes through a
// RunView, whose operations post small functions to the UI thread without
// waiting. The stages come in as functions so the run's order, texts and
// animation rules can be tested without a network or a window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/callbacks.h"
#include "core/error.h"
#include "launch/launch_options.h"

namespace quastel {

// What the run asks of the window. Every call posts to the UI thread and
// returns at once, except stopAnimation, which waits until the animation
// task has ended (at most one frame).
class RunView {
 public:
  virtual ~RunView() = default;
  virtual void setStatus(std::string_view text) = 0;
  // The run ends on a failure: its text in the status line, and whatever
  // else the window shows of a failure (the taskbar button's error state).
  virtual void showFailure(std::string_view text) { setStatus(text); }
  // Start the indeterminate animation: track reset, then a new animation task.
  virtual void startAnimation() = 0;
  // Tell the animation task to end and wait until it has.
  virtual void stopAnimation() = 0;
  // Label text, track reset, fill sized to barWidth × fraction at (0, 0).
  virtual void drawProgress(std::string_view text, float fraction) = 0;
  // "Quastel is ready!", bar hidden, the button becomes "Finish" closing the window.
  virtual void showReady() = 0;
  virtual void closeWindow() = 0;
};

// The stages, bound by the entry to the real setup server, paths and client.
struct RunStages {
  std::function<Status()> selfUpdate;
  std::function<Result<std::filesystem::path>()> getAppDir;
  // Answers the client version that is installed.
  std::function<Result<std::string>(const std::filesystem::path& appDir, const ProgressCallback&)>
      installClient;
  std::function<Status()> registerProtocol;
  // The uninstaller beside the copy and its Apps & features entry, for the
  // installed version.
  std::function<Status(const std::filesystem::path& appDir, std::string_view clientVersion)>
      registerUninstaller;
  std::function<Status(const std::filesystem::path& appDir, const StatusCallback&,
                       const LaunchOptions&)>
      launchClient;
};

// How long the window stays after a successful launch.
inline constexpr std::chrono::seconds closeDelayAfterLaunch{5};

void runInstallerLogic(const LaunchOptions& options, RunView& view, const RunStages& stages,
                       std::chrono::milliseconds closeDelay = closeDelayAfterLaunch);

}  // namespace quastel
