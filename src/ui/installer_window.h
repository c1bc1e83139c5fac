// The program's only window: logo, status line, thin progress bar and the
// Cancel button, stacked in the vertical middle of a fixed 440 × 280 window.
// The layout is made here and nowhere else. The entry builds it and hands
// the pieces to the background run, which changes them only through the
// post* functions below: each posts to the UI thread and returns at once,
// and the UI thread runs them in the order they were posted.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/app.h"
#include "ui/progress_bar.h"
#include "ui/widgets.h"

namespace quastel {

inline constexpr float windowWidth = 440;
inline constexpr float windowHeight = 280;

struct InstallerWindow {
  ui::Application* app = nullptr;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::Label> status;
  std::shared_ptr<ui::NoLayoutContainer> progressBar;
  std::shared_ptr<ui::Rectangle> track;
  std::shared_ptr<ui::Rectangle> fill;
  // 440 − 4 × the theme's padding (424 with the built-in theme).
  float barWidth = 0;
  std::shared_ptr<ui::Button> button;

  // Application::post, for AnimationControl and the run's own updates.
  Poster poster() const;
};

// Builds the window on `app`, whose theme must already be set (the bar takes
// its colours from it). The Cancel button quits the application; it has the
// keyboard's focus, and Escape does what it does.
InstallerWindow buildInstallerWindow(ui::Application& app);

// The run's updates, all posted.
void postStatus(const InstallerWindow& w, std::string text);
void postProgress(const InstallerWindow& w, std::string text, float fraction);
void postClose(const InstallerWindow& w);
// Everything the ready state shows, in one update: "Quastel is ready!", the
// bar hidden, the button becoming "Finish" that closes the window (Escape
// then does nothing), no progress on the taskbar.
void postReady(const InstallerWindow& w);
// What the taskbar button and screen readers are told of the progress.
void postProgressState(const InstallerWindow& w, ui::ProgressState state);

}  // namespace quastel
