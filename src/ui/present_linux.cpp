/*
 * Wraps the canvas memory in a temporary XImage and sends one rectangle of it to the window with
 * XPutImage. The factory accepts only a visual whose channel masks match the canvas words, so
 * drawing converts no colours. Display and window come from GLFW and are not released here; only
 * the graphics context is owned, so the presenter must go before the display closes.
 */
#include "ui/present.h"

#include <bit>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

namespace quastel::ui {

namespace {

static_assert(std::endian::native == std::endian::little,
              "canvas words are handed to X11 as least significant byte first");

class X11Presenter : public Presenter {
 public:
  X11Presenter(Display* display, ::Window window, Visual* visual, int depth)
      : display_(display), window_(window), visual_(visual), depth_(depth),
        gc_(XCreateGC(display, window, 0, nullptr)) {}
  ~X11Presenter() override { XFreeGC(display_, gc_); }

  void present(const Canvas& canvas, PixelRect area) override {
    if (area.empty()) return;
    // An image header over the canvas' own words: nothing is copied here.
    XImage* image = XCreateImage(
        display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
        reinterpret_cast<char*>(const_cast<std::uint32_t*>(canvas.pixels.data())),
        static_cast<unsigned>(canvas.width), static_cast<unsigned>(canvas.height), 32,
        canvas.width * 4);
    if (!image) return;
    image->byte_order = LSBFirst;  // Xlib reorders for a server that wants otherwise
    // Source and target corners are the same, and x1 and y1 are exclusive: x0 = 10, x1 = 30 sends
    // 20 columns.
    XPutImage(display_, window_, gc_, image, area.x0, area.y0, area.x0, area.y0,
              static_cast<unsigned>(area.x1 - area.x0), static_cast<unsigned>(area.y1 - area.y0));
    image->data = nullptr;  // the canvas' words are not Xlib's to free
    XDestroyImage(image);
    // Sends the buffered requests without waiting for the server to draw them.
    XFlush(display_);
  }

  std::string description() const override {
    return "software renderer, X11 TrueColor, depth " + std::to_string(depth_);
  }

 private:
  Display* display_;
  ::Window window_;
  Visual* visual_;
  int depth_;
  GC gc_;
};

}  // namespace

Result<std::unique_ptr<Presenter>> Presenter::create(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  ::Window xw = glfwGetX11Window(window);
  XWindowAttributes attrs{};
  // The order matters: the attributes are queried only once both handles are known to be non-null.
  if (!display || !xw || !XGetWindowAttributes(display, xw, &attrs))
    return Error("the window has no X11 window to draw in");
  const Visual* v = attrs.visual;
  // With these masks the word 0xFF8000 is red 255, green 128, blue 0.
  if (!v || v->c_class != TrueColor || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
      v->blue_mask != 0xFF || (attrs.depth != 24 && attrs.depth != 32))
    return Error("the display's visual is not 24-bit TrueColor (depth " +
                 std::to_string(attrs.depth) + ")");
  return std::unique_ptr<Presenter>(new X11Presenter(display, xw, attrs.visual, attrs.depth));
}

}  // namespace quastel::ui
