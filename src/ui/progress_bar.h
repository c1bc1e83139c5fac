// The installer's thin progress bar: a grey track as wide as the bar and a
// green fill over it, in a container without layout so the two rectangles
// keep exactly the geometry given here. While nothing can be measured the
// fill is an 80-unit block sliding left to right (the indeterminate
// animation); a reported fraction fills that share of the track instead.
//
// The updates only ever run on the UI thread. The animation task posts one
// move per frame through a Poster and never waits for the UI thread, so its
// logic runs just as well against a test queue as against the application.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "ui/theme.h"
#include "ui/widgets.h"

namespace quastel {

// Hands a function to the UI thread without waiting (Application::post).
using Poster = std::function<void(std::function<void()>)>;

struct CustomLoader {
  std::shared_ptr<ui::NoLayoutContainer> bar;
  std::shared_ptr<ui::Rectangle> track;
  std::shared_ptr<ui::Rectangle> fill;
};

// Builds the bar with the theme's "disabled" colour for the track and its
// "primary" colour for the fill, read once here (so after the theme is set).
// Both rectangles start with zero size at (0, 0): nothing shows until the
// first track reset.
CustomLoader createCustomLoader(const ui::Theme& theme, ThemeVariant variant);

inline constexpr float barHeight = 8;
inline constexpr float blockWidth = 80;
inline constexpr float blockStart = -80;
inline constexpr float blockStep = 4;
inline constexpr std::chrono::milliseconds framePause{16};

// UI thread: the track at (0, 0), barWidth × 8, redrawn.
void resetTrack(ui::Rectangle& track, float barWidth);
// UI thread: label text, track reset, fill barWidth × fraction by 8 at (0, 0).
void drawProgress(ui::Label& status, std::string_view text, ui::Rectangle& track, float barWidth,
                  ui::Rectangle& fill, float fraction);

// The animation task's stop signal: a flag under a mutex, and a condition
// variable the task sleeps on between frames. Nothing else: std::stop_token
// and its callbacks, like every other waiting part of the standard library
// built on atomic waits, can lose a wake-up in the Windows build and leave
// the stopper waiting for ever (tests/app/check_atomic_waits.py keeps them
// out of the program).
class StopSignal {
 public:
  // Sets the flag and wakes the task if it sleeps.
  void request();
  bool requested() const;
  // Sleeps `pause`, or until a stop is requested (at once if it already
  // was); true when one was.
  bool sleepFor(std::chrono::milliseconds pause);
  // Clears the flag: only while no task uses the signal.
  void reset();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool requested_ = false;
};

// The animation task's body: resize the fill to the block, then one move
// per frame from -76 up to the largest step not above barWidth and back to
// -80, pausing `pause` after each (a stop ends the pause at once); returns
// at the first frame that finds a stop requested, having posted nothing
// more.
void animateIndeterminate(StopSignal& stop, const Poster& post,
                          std::shared_ptr<ui::Rectangle> fill, float barWidth,
                          std::chrono::milliseconds pause = framePause);

// Starts and stops the one animation task. The run task and its progress
// callback use it; the flag says whether a task runs. A stop signals without
// blocking and then joins the task (it ends within one frame), so whatever
// the stopper posts next lands after the task's last move.
class AnimationControl {
 public:
  AnimationControl(Poster post, std::shared_ptr<ui::Rectangle> track,
                   std::shared_ptr<ui::Rectangle> fill, float barWidth,
                   std::chrono::milliseconds pause = framePause);
  ~AnimationControl();
  AnimationControl(const AnimationControl&) = delete;
  AnimationControl& operator=(const AnimationControl&) = delete;

  // Sets the flag, posts a track reset, clears the stop signal (the last
  // task has been joined) and starts a task. Does nothing while a task runs.
  void start();
  // When a task runs: signals the stop, joins the task, clears the flag.
  void stop();
  bool animating() const { return animating_; }

 private:
  Poster post_;
  std::shared_ptr<ui::Rectangle> track_, fill_;
  float barWidth_;
  std::chrono::milliseconds pause_;
  bool animating_ = false;
  StopSignal stop_;
  std::thread task_;
};

}  // namespace quastel
