#include "ui/progress_bar.h"

#include <condition_variable>
#include <mutex>

namespace quastel {

CustomLoader createCustomLoader(const ui::Theme& theme, ThemeVariant variant) {
  auto track = ui::newRectangle(theme.Color("disabled", variant));
  auto fill = ui::newRectangle(theme.Color("primary", variant));
  auto bar = ui::newWithoutLayout({track, fill});
  return {bar, track, fill};
}

void resetTrack(ui::Rectangle& track, float barWidth) {
  track.move({0, 0});
  track.resize({barWidth, barHeight});
  track.refresh();
}

void drawProgress(ui::Label& status, std::string_view text, ui::Rectangle& track, float barWidth,
                  ui::Rectangle& fill, float fraction) {
  status.setText(std::string(text));
  resetTrack(track, barWidth);
  fill.resize({barWidth * fraction, barHeight});
  fill.move({0, 0});
  fill.refresh();
}

void animateIndeterminate(std::stop_token stop, const Poster& post,
                          std::shared_ptr<ui::Rectangle> fill, float barWidth,
                          std::chrono::milliseconds pause) {
  post([fill] { fill->resize({blockWidth, barHeight}); });
  float x = blockStart;
  // The pause ends early on a stop. The flag lives under the mutex, so a
  // stop between the check and the wait is never missed (the stop-token
  // wait of condition_variable_any can miss one with libstdc++ 12, and the
  // task would sleep its whole pause).
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  std::stop_callback onStop(stop, [&] {
    {
      std::lock_guard lock(m);
      stopped = true;
    }
    cv.notify_all();
  });
  for (;;) {
    if (stop.stop_requested()) return;
    x += blockStep;
    if (x > barWidth) x = blockStart;
    post([fill, x] { fill->move({x, 0}); });
    std::unique_lock lock(m);
    cv.wait_for(lock, pause, [&] { return stopped; });
  }
}

AnimationControl::AnimationControl(Poster post, std::shared_ptr<ui::Rectangle> track,
                                   std::shared_ptr<ui::Rectangle> fill, float barWidth,
                                   std::chrono::milliseconds pause)
    : post_(std::move(post)),
      track_(std::move(track)),
      fill_(std::move(fill)),
      barWidth_(barWidth),
      pause_(pause) {}

AnimationControl::~AnimationControl() { stop(); }

void AnimationControl::start() {
  if (animating_) return;
  animating_ = true;
  post_([track = track_, w = barWidth_] { resetTrack(*track, w); });
  // A new jthread brings its own stop source: each task has a fresh signal.
  task_ = std::jthread([post = post_, fill = fill_, w = barWidth_, pause = pause_](
                           std::stop_token stop) { animateIndeterminate(stop, post, fill, w, pause); });
}

void AnimationControl::stop() {
  if (!animating_) return;
  task_.request_stop();
  task_.join();
  animating_ = false;
}

}  // namespace quastel
