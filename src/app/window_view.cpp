#include "app/window_view.h"

#include <string>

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
#ifdef _WIN32
    trace_ = _wfopen(path.c_str(), L"ab");
#else
    trace_ = std::fopen(path.c_str(), "ab");
#endif
  }
#endif
}

WindowView::~WindowView() {
  if (trace_) std::fclose(trace_);
}

void WindowView::trace(std::string_view line) {
  if (!trace_) return;
  std::lock_guard lock(traceMutex_);
  std::fwrite(line.data(), 1, line.size(), trace_);
  std::fputc('\n', trace_);
  std::fflush(trace_);
}

// The log file tells what the window said (a failure is shown nowhere
// else); a progress text only when it changes, not with every fraction.
void WindowView::logStatus(std::string_view text) {
  std::lock_guard lock(traceMutex_);
  if (text == lastStatus_) return;
  lastStatus_ = std::string(text);
  log::filef("Status: %s\n", text);
}

void WindowView::setStatus(std::string_view text) {
  logStatus(text);
  trace(std::string("status: ") + std::string(text));
  postStatus(window_, std::string(text));
}

void WindowView::startAnimation() {
  trace("animation: start");
  animation_.start();
}

void WindowView::stopAnimation() {
  animation_.stop();
  trace("animation: stop");
}

void WindowView::drawProgress(std::string_view text, float fraction) {
  logStatus(text);
  trace(sformat("status: %s", text));
  trace(sformat("progress: %s", std::to_string(fraction)));
  postProgress(window_, std::string(text), fraction);
}

void WindowView::showReady() {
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
