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

  void present(const Canvas& canvas) override {
    if (canvas.width <= 0 || canvas.height <= 0) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = canvas.width;
    info.bmiHeader.biHeight = -canvas.height;  // rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(window_);
    if (!dc) return;
    SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(canvas.width),
                      static_cast<DWORD>(canvas.height), 0, 0, 0,
                      static_cast<UINT>(canvas.height), canvas.pixels.data(), &info,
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
