/*
 * Attaches the base PlatformWindow, whose update does nothing, so the caller gets an object rather
 * than null.
 */
#include "ui/platform_window.h"

namespace quastel::ui {

std::unique_ptr<PlatformWindow> PlatformWindow::attach(GLFWwindow*, Window&, Application&) {
  return std::make_unique<PlatformWindow>();
}

}  // namespace quastel::ui
