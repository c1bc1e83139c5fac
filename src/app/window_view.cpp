#include "app/window_view.h"

#include <cmath>
#include <string>

#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"

namespace quastel {

WindowView::WindowView(InstallerWindow& window)
    : window_(window),
      animation_(window.poster(), window.track, window.fill, window.barWidth) {
#ifdef QUASTEL_UI_TRACE
  if (Result<fs::path> exe = executablePath()) {
    fs::path path = exe->parent_path() / "ui-trace.log";
    if (Result<files::File> f = files::openAppend(path, {.mode = 0666, .sharedReadWrite = true}))
      trace_ = std::move(*f);
  }
#endif
}

WindowView::~WindowView() = default;

void WindowView::trace(std::string_view line) {
  if (!trace_.isOpen()) return;
  std::lock_guard lock(traceMutex_);
  (void)trace_.write(std::string(line) + "\n");
}

// The log file tells what the window said (a failure is shown nowhere
// else); a progress text only when it changes, not with every fraction.
bool WindowView::logStatus(std::string_view text) {
  std::lock_guard lock(traceMutex_);
  if (text == lastStatus_) return false;
  lastStatus_ = std::string(text);
  log::filef("Status: %s\n", text);
  return true;
}

void WindowView::setStatus(std::string_view text) {
  logStatus(text);
  trace(std::string("status: ") + std::string(text));
  postStatus(window_, std::string(text));
}

void WindowView::showFailure(std::string_view text) {
  // The bar's last fraction in the error state; a failure while the block
  // slid fills the whole button. (Traced before the text, which stays the
  // trace's last line.)
  progressState({ui::ProgressState::failed,
                 progress_.kind == ui::ProgressState::fraction ? progress_.value : 1.0f});
  setStatus(text);
}

void WindowView::progressState(ui::ProgressState state) {
  static constexpr const char* names[] = {"none", "busy", "fraction", "failed"};
  // Both show whole percents: a download's thousands of reports a second
  // post a few hundred changes at most.
  auto percent = [](const ui::ProgressState& p) { return static_cast<int>(std::floor(p.value * 100)); };
  bool changed = state.kind != progress_.kind || percent(state) != percent(progress_);
  if (state.kind != progress_.kind) trace(std::string("taskbar: ") + names[state.kind]);
  progress_ = state;
  if (changed) postProgressState(window_, state);
}

void WindowView::startAnimation() {
  trace("animation: start");
  progressState({ui::ProgressState::busy, 0});
  animation_.start();
}

void WindowView::stopAnimation() {
  animation_.stop();
  trace("animation: stop");
}

void WindowView::drawProgress(std::string_view text, float fraction) {
  if (logStatus(text)) trace(sformat("status: %s", text));
  if (trace_.isOpen()) {
    // A download reports thousands of fractions a second: the trace has a
    // line for each whole percent, so writing it costs the run nothing.
    int percent = static_cast<int>(std::floor(fraction * 100));
    std::unique_lock lock(traceMutex_);
    if (percent != tracedPercent_) {
      tracedPercent_ = percent;
      lock.unlock();
      trace(sformat("progress: %s", std::to_string(fraction)));
    }
  }
  postProgress(window_, std::string(text), fraction);
  if (fraction > 0 || progress_.kind != ui::ProgressState::busy)
    progressState({ui::ProgressState::fraction, fraction});
}

void WindowView::showReady() {
  if (progress_.kind != ui::ProgressState::none) trace("taskbar: none");
  progress_ = {};
  logStatus("Quastel is ready!");
  trace("status: Quastel is ready!");
  trace("bar: hidden");
  trace("button: Finish");
  postReady(window_);
}

void WindowView::closeWindow() {
  trace("window: close");
  postClose(window_);
}

}  // namespace quastel
