// Puts the canvas in the window: an X11 image put on the window (Linux), a
// device-independent bitmap set on the window's device context (Windows).
// The window is made without an OpenGL context, so any display that can
// show a window can show this one. Internal to the toolkit.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "ui/canvas.h"

struct GLFWwindow;

namespace quastel::ui {

class Presenter {
 public:
  // Fails when the window's display takes no 32-bit pixels of our layout.
  static Result<std::unique_ptr<Presenter>> create(GLFWwindow* window);
  virtual ~Presenter() = default;
  // The `area` of the canvas (which covers the window from its top left
  // corner) into the same place of the window; returns once it has been
  // handed to the window system.
  virtual void present(const Canvas& canvas, PixelRect area) = 0;
  // How the window is drawn, for the log ("software renderer, X11 ...").
  virtual std::string description() const = 0;
};

}  // namespace quastel::ui
