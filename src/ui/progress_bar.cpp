/*
 * Draws a two-rectangle progress bar, either at a known fraction or as a sliding block. Starting
 * the animation posts a track reset, then runs a thread that posts the block's size and its moves
 * until the stop signal is raised. Stop it before drawing a fraction, or later moves shift the
 * fill.
 */
#include "ui/progress_bar.h"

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
  // A 424-wide bar at 0.5 gives a fill 212 wide.
  fill.resize({barWidth * fraction, barHeight});
  fill.move({0, 0});
  fill.refresh();
}

void StopSignal::request() {
  {
    std::lock_guard lock(m_);
    requested_ = true;
  }
  // Notified after the lock is released, so the woken task can take the mutex at once.
  cv_.notify_all();
}

bool StopSignal::requested() const {
  std::lock_guard lock(m_);
  return requested_;
}

bool StopSignal::sleepFor(std::chrono::milliseconds pause) {
  // The flag is read under the mutex the request sets it under, so a
  // request between the task's check and its wait is never missed.
  std::unique_lock lock(m_);
  // The predicate sends a spurious wake-up back to sleep; the result is false only when the pause
  // ran out unrequested.
  return cv_.wait_for(lock, pause, [this] { return requested_; });
}

void StopSignal::reset() {
  std::lock_guard lock(m_);
  requested_ = false;
}

void animateIndeterminate(StopSignal& stop, const Poster& post,
                          std::shared_ptr<ui::Rectangle> fill, float barWidth,
                          std::chrono::milliseconds pause) {
  post([fill] { fill->resize({blockWidth, barHeight}); });
  float x = blockStart;
  while (!stop.requested()) {
    x += blockStep;
    // At barWidth 424, the step after 424 gives 428 and wraps to -80, a cycle of 127 moves.
    if (x > barWidth) x = blockStart;
    // Captured by value: each queued move keeps its own x and keeps the rectangle alive.
    post([fill, x] { fill->move({x, 0}); });
    stop.sleepFor(pause);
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

// Destroying a thread that is still joinable would terminate the program.
AnimationControl::~AnimationControl() { stop(); }

void AnimationControl::start() {
  // The flag has no lock, so calls to start and stop must not overlap.
  if (animating_) return;
  animating_ = true;
  post_([track = track_, w = barWidth_] { resetTrack(*track, w); });
  // The last task was joined in stop(): nothing reads the signal now.
  stop_.reset();
  // The signal is captured by reference, which the join keeps valid; the rest are copies.
  task_ = std::thread([&stop = stop_, post = post_, fill = fill_, w = barWidth_, pause = pause_] {
    animateIndeterminate(stop, post, fill, w, pause);
  });
}

void AnimationControl::stop() {
  if (!animating_) return;
  stop_.request();
  task_.join();
  animating_ = false;
}

}  // namespace quastel
