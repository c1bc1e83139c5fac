// What the window does with the system beyond showing its pixels. On
// Windows: screen readers (an IAccessible for the client area, answered to
// WM_GETOBJECT, which UI Automation reads through its MSAA proxy), the
// taskbar button's progress (ITaskbarList3), the title bar in the window's
// light or dark variant, and the rectangle Windows suggests when the
// window's monitor scale changes. Elsewhere nothing of this yet.
// Internal to the toolkit; everything runs on the UI thread.
#pragma once

#include <memory>

struct GLFWwindow;

namespace quastel::ui {

class Application;
class Window;

class PlatformWindow {
 public:
  // Once the GLFW window exists, before it is shown.
  static std::unique_ptr<PlatformWindow> attach(GLFWwindow* glfw, Window& window,
                                                Application& app);
  virtual ~PlatformWindow() = default;
  // After every frame: tells the system what changed since the last call
  // (texts, the progress, the focus).
  virtual void update() {}
  // The system gives the window its new rectangle itself when the scale
  // changes, so the window keeps where the user put it.
  virtual bool placesOnScaleChange() const { return false; }
};

}  // namespace quastel::ui
