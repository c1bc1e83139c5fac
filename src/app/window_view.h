// The installer run's view of the real window: every call posts to the UI
// thread through the installer window's helpers, and the animation calls go
// to the one AnimationControl of the run.
//
// The end-to-end build also writes what the window shows to ui-trace.log
// beside the executable (status texts, the button, the closing), so tests
// can read the window without reading pixels. The product build has no such
// file: the hook is compiled in only with QUASTEL_UI_TRACE.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/file.h"
#include "run/installer_run.h"
#include "ui/installer_window.h"
#include "ui/progress_bar.h"

namespace quastel {

class WindowView : public RunView {
 public:
  explicit WindowView(InstallerWindow& window);
  ~WindowView() override;

  void setStatus(std::string_view text) override;
  void showFailure(std::string_view text) override;
  void startAnimation() override;
  void stopAnimation() override;
  void drawProgress(std::string_view text, float fraction) override;
  void showReady() override;
  void closeWindow() override;

 private:
  void trace(std::string_view line);
  // True when the text is new (and so went to the log file).
  bool logStatus(std::string_view text);
  // What the taskbar and screen readers are told, when it changes kind.
  void progressState(ui::ProgressState state);

  InstallerWindow& window_;
  AnimationControl animation_;
  std::mutex traceMutex_;
  std::string lastStatus_;  // under traceMutex_
  int tracedPercent_ = -1;  // under traceMutex_
  // The run's calls come from the run task one at a time (the progress
  // callback holds the run's report mutex).
  ui::ProgressState progress_;
  files::File trace_;
};

}  // namespace quastel
