// The state behind Application and Window. Internal to the toolkit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/app.h"
#include "ui/canvas.h"
#include "ui/platform_window.h"
#include "ui/present.h"

struct GLFWwindow;
struct ImFont;

namespace quastel::ui {

struct Application::Impl {
  std::mutex queueMutex;
  // Wakes the loop that runs without a window; the window's loop wakes
  // through glfwPostEmptyEvent.
  std::condition_variable queued;
  std::deque<std::function<void()>> queue;
  // The window's loop sleeps in waitIdle with nothing to draw (under queueMutex).
  bool idle = false;
  // GLFW started (set before any other thread runs); else why not.
  bool glfwReady = false;
  std::string glfwFailure;
  std::atomic<bool> dirty{true};
  std::atomic<bool> quit{false};
  // Frames still to draw after input, so ImGui's hover and press states settle.
  int framesPending = 0;
  // Input or a window event came since the last frame: the next one asks the
  // window system for the window's size, focus, pointer and buttons, as do
  // the frames that settle input. Other frames (a posted progress report)
  // keep what the last one learnt: on X11 each of those questions is a
  // round trip to the server.
  bool windowStateChanged = true;
  int framebufferWidth = 0, framebufferHeight = 0;
  GLFWwindow* window = nullptr;
  Window* shown = nullptr;  // the window whose loop runs
  ImFont* font = nullptr;
  float fontPx = 14;
  float scale = 1;
  // What the window shows, the triangles and the background it was drawn
  // from, and what puts it in the window. A frame draws only where it
  // differs, unless the window system lost what it showed (`exposed`).
  Canvas canvas;
  Frame frameShown;
  Rgba background;
  bool exposed = true;
  std::unique_ptr<Presenter> presenter;
  // Screen readers, the taskbar button and the title bar (UI thread).
  std::unique_ptr<PlatformWindow> platform;
  // The window has the keyboard; Space is held on the focus button.
  bool keyboard = false;
  bool spaceHeld = false;
  Texture fontTexture;

  // Runs what was posted so far; true when anything ran.
  bool runPosted();
  // Sleeps until input, a window event or a post, unless something was
  // posted already.
  void waitIdle();
};

}  // namespace quastel::ui
