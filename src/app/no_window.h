// The program's end when its window could not open (no display, no OpenGL
// context of any version): the run still does its whole job, and the
// program ends once the run has, instead of waiting for a tap on a button
// nobody can see. On Windows a message box says why the window is missing;
// it does not hold the run up, but the program stays until it is closed, so
// the user can read it even when the run was quicker.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace quastel {

class WindowlessEnd {
 public:
  // `quit` ends the event loop (Application::quit).
  explicit WindowlessEnd(std::function<void()> quit) : quit_(std::move(quit)) {}

  // UI thread: no window; `message` is shown where the platform can.
  void windowFailed(const std::string& message);
  // Run task: the run has returned.
  void runEnded();

 private:
  void messageClosed();
  // Under mu_: ends the loop when nothing is left to wait for.
  void check();

  std::function<void()> quit_;
  std::mutex mu_;
  bool noWindow_ = false;
  bool runEnded_ = false;
  bool messageOpen_ = false;
};

// Shows `text` to the user without waiting and calls `closed` once it has
// been dismissed; where there is nothing to show it with, calls it at once.
void showNoWindowMessage(const std::string& text, std::function<void()> closed);

}  // namespace quastel
