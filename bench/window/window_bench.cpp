// One window for the window benchmark, chosen by the first argument:
//   bare       a GLFW window with an OpenGL context that clears and swaps
//              once, then sleeps in glfwWaitEvents (the floor to compare with)
//   bare-frames  the same window cleared and swapped every 16 ms
//   still      the installer window, nothing moving
//   animating  the installer window with the sliding block
// Prints "first-frame" on standard output when the first frame has been
// presented, then runs until it is killed.
#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ui/app.h"
#include "ui/green_theme.h"
#include "ui/installer_window.h"
#include "ui/progress_bar.h"

using namespace quastel;

namespace {

void firstFrame() {
  std::printf("first-frame\n");
  std::fflush(stdout);
}

// `frames`: redraw every 16 ms (the floor of any animation) instead of once.
int bare(bool frames) {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* w = glfwCreateWindow(440, 280, "Quastel Installer", nullptr, nullptr);
  if (!w) return 1;
  glfwMakeContextCurrent(w);
  glfwSwapInterval(1);
  bool first = true;
  for (;;) {
    glClearColor(0.11f, 0.11f, 0.12f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(w);
    if (first) firstFrame();
    first = false;
    if (frames)
      glfwWaitEventsTimeout(0.016);
    else
      glfwWaitEvents();
  }
}

int installer(bool animate) {
  Result<std::unique_ptr<ui::Application>> app = ui::Application::create();
  if (!app) return 1;
  ui::Application& a = **app;
  a.setTheme(std::make_shared<greenTheme>(ui::builtinTheme(variantDark)));
  InstallerWindow w = buildInstallerWindow(a);
  bool first = true;
  long frames = 0;
  a.setFrameHook([&] {
    if (first) firstFrame();
    first = false;
    if (++frames % 100 == 0) {
      std::printf("frames %ld\n", frames);
      std::fflush(stdout);
    }
  });
  std::unique_ptr<AnimationControl> animation;
  if (animate) {
    animation = std::make_unique<AnimationControl>(w.poster(), w.track, w.fill, w.barWidth);
    animation->start();
  }
  w.window->showAndRun();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "still";
  if (std::strcmp(mode, "bare") == 0) return bare(false);
  if (std::strcmp(mode, "bare-frames") == 0) return bare(true);
  return installer(std::strcmp(mode, "animating") == 0);
}
