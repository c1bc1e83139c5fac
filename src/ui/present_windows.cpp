#include "ui/present.h"

#include <windows.h>

#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace quastel::ui {

namespace {

class GdiPresenter : public Presenter {
 public:
  explicit GdiPresenter(HWND window) : window_(window) {}

  void present(const Canvas& canvas, PixelRect area) override {
    if (area.empty()) return;
    // The band of rows that holds the area, as a bitmap of its own: its
    // first row is the band's first, so no bottom-up offsets come in.
    int rows = area.y1 - area.y0;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = canvas.width;
    info.bmiHeader.biHeight = -rows;  // rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(window_);
    if (!dc) return;
    SetDIBitsToDevice(dc, area.x0, area.y0, static_cast<DWORD>(area.x1 - area.x0),
                      static_cast<DWORD>(rows), area.x0, 0, 0, static_cast<UINT>(rows),
                      &canvas.pixels[static_cast<size_t>(area.y0) * canvas.width], &info,
                      DIB_RGB_COLORS);
    ReleaseDC(window_, dc);
  }

  std::string description() const override { return "software renderer, GDI"; }

 private:
  HWND window_;
};

}  // namespace

Result<std::unique_ptr<Presenter>> Presenter::create(GLFWwindow* window) {
  HWND hwnd = glfwGetWin32Window(window);
  if (!hwnd) return Error("the window has no Win32 window to draw in");
  return std::unique_ptr<Presenter>(new GdiPresenter(hwnd));
}

}  // namespace quastel::ui
