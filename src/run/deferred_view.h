// The view the run starts with, before the window exists: the run's first
// steps (the update check, the version request, the first bytes of a
// download) need no window, so the entry starts the run at once and builds
// the window meanwhile. Until the window's own view is attached, every call
// is kept in order; attach() passes them on in that order, and every call
// after it goes straight through.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "run/installer_run.h"

namespace quastel {

class DeferredView : public RunView {
 public:
  // Once. Calls the kept calls on `view` (on the calling thread) and then
  // forwards everything; `view` must outlive this view.
  void attach(RunView& view);

  void setStatus(std::string_view text) override;
  void showFailure(std::string_view text) override;
  void startAnimation() override;
  // Before attach() there is no animation to wait for: kept like the rest.
  void stopAnimation() override;
  void drawProgress(std::string_view text, float fraction) override;
  void showReady() override;
  void closeWindow() override;

 private:
  void call(std::function<void(RunView&)> f);

  std::mutex mu_;
  RunView* target_ = nullptr;                       // under mu_
  std::vector<std::function<void(RunView&)>> kept_;  // under mu_
};

}  // namespace quastel
