// The state behind Application and Window. Internal to the toolkit.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "ui/app.h"

struct GLFWwindow;
struct ImFont;

namespace quastel::ui {

struct Application::Impl {
  std::mutex queueMutex;
  std::deque<std::function<void()>> queue;
  std::atomic<bool> dirty{true};
  std::atomic<bool> quit{false};
  // Frames still to draw after input, so ImGui's hover and press states settle.
  int framesPending = 0;
  GLFWwindow* window = nullptr;
  Window* shown = nullptr;  // the window whose loop runs
  ImFont* font = nullptr;
  float fontPx = 14;
  float scale = 1;

  // Runs what was posted so far; true when anything ran.
  bool runPosted();
};

}  // namespace quastel::ui
