// The application and its one window over GLFW + Dear ImGui, drawn on the
// CPU (ui/canvas.h) and put in the window by the window system's own calls
// (ui/present.h): no OpenGL, so no graphics driver can keep it from opening.
//
// The thread that calls Window::showAndRun becomes the UI thread. Other
// threads never touch a widget: they post functions, which the loop runs in
// posting order (functions posted before the loop starts run once it does).
// The loop sleeps in glfwWaitEvents and draws a frame only when something
// changed (a posted function ran, input arrived, a widget asked for a
// refresh), at most one per 15 ms, so a still window costs no CPU.
// Where no window can be made at all, the loop still runs posted functions,
// without a window, until the application quits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace quastel::ui {

class Window;
class PlatformWindow;

// What the window shows of the work in progress, for its taskbar button and
// screen readers: nothing, busy (the block slides), a fraction, or a
// failure (the last fraction, in the error colour).
struct ProgressState {
  enum Kind { none, busy, fraction, failed };
  Kind kind = none;
  float value = 0;  // 0..1, for fraction and failed
  bool operator==(const ProgressState&) const = default;
};

// The parts of the window a screen reader reads: the status text, the
// progress bar (shown while `bar` is, where `barTrack` lies) and the button.
struct AccessibleParts {
  std::shared_ptr<Label> status;
  WidgetPtr bar;
  WidgetPtr barTrack;
  std::shared_ptr<Button> button;
};

class Application {
 public:
  // Initialises GLFW. There is one application per process. It is made even
  // when GLFW cannot start (no display): its window then never opens.
  static std::unique_ptr<Application> create();
  // The application of this process, or null (widget logic without a window).
  static Application* current();
  ~Application();

  void setTheme(std::shared_ptr<const Theme> theme);
  const Theme& theme() const { return *theme_; }
  // The variant passed with every colour lookup (dark until set).
  void setVariant(ThemeVariant v);
  ThemeVariant variant() const { return variant_; }
  Rgba color(std::string_view name) const { return theme_->Color(name, variant_); }
  float themeSize(std::string_view name) const { return theme_->Size(name); }

  std::shared_ptr<Window> newWindow(std::string title);

  // From any thread; never waits.
  void post(std::function<void()> f);
  // Ends the event loop (from any thread).
  void quit();
  // Something changed: draw on the next turn of the loop.
  void markDirty();
  // Called on the UI thread after every frame has been presented (used by
  // the benchmark and by tests).
  void setFrameHook(std::function<void()> hook) { frameHook_ = std::move(hook); }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Application();
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<const Theme> theme_;
  ThemeVariant variant_ = variantDark;
  std::function<void()> frameHook_;
  friend class Window;
};

class Window {
 public:
  ~Window();
  const std::string& title() const { return title_; }
  void setContent(WidgetPtr content);
  const WidgetPtr& content() const { return content_; }
  // Content size in units.
  void resize(Vec2 size);
  void setFixedSize(bool fixed);
  void centerOnScreen();
  // The icon of the title bar and the task bar.
  void setIcon(Resource png);
  // Shows the window and runs the event loop on the calling thread until
  // the window is closed or the application quits. When no window can be
  // made, the no-window handler hears why, and the loop runs posted
  // functions without a window until the application quits.
  void showAndRun();
  // UI thread, once the window is on screen: how it is drawn ("software
  // renderer, GDI").
  void onShown(std::function<void(const std::string& renderer)> handler);
  // UI thread, when the window could not be made: the reason.
  void onNoWindow(std::function<void(const Error& why)> handler);
  // Closes the window, which ends the loop (UI thread).
  void close();

  // The keyboard (UI thread). The focus button draws a focus ring while the
  // window has the keyboard; Enter and Space press it, as a click does.
  // Escape runs the escape action, when there is one.
  void setFocus(std::shared_ptr<Button> button);
  const std::shared_ptr<Button>& focus() const { return focus_; }
  void setEscapeAction(std::function<void()> action);
  // True while the window has the keyboard.
  bool hasKeyboard() const;
  // Presses `button` as a click does: its action runs on the next turn of
  // the loop, outside any frame or system callback.
  void press(const std::shared_ptr<Button>& button);

  // What screen readers and the taskbar are told (UI thread).
  void setAccessibleParts(AccessibleParts parts) { accessible_ = std::move(parts); }
  const AccessibleParts& accessibleParts() const { return accessible_; }
  void setProgress(ProgressState progress);
  const ProgressState& progress() const { return progress_; }
  // Content size in units.
  Vec2 contentSize() const { return size_; }

  struct Impl;

 private:
  friend class Application;
  Window(Application& app, std::string title);
  // The content inset from the edges of an `area` (units) large window.
  void layoutContent(Vec2 area);
  // The steps of showAndRun.
  Status createWindow();
  void installCallbacks();
  void drawFrame(bool& iconPending);
  void onKey(int key, int action);
  void runLoop();
  void runWithoutWindow();
  std::function<void(const std::string&)> shownHandler_;
  std::function<void(const Error&)> noWindowHandler_;
  Application& app_;
  std::string title_;
  WidgetPtr content_;
  Vec2 size_{440, 280};
  bool fixed_ = false;
  bool centred_ = false;
  std::string rendererText_;
  Resource icon_;
  std::shared_ptr<Button> focus_;
  std::function<void()> escape_;
  AccessibleParts accessible_;
  ProgressState progress_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quastel::ui
