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

// Shows `text` to the user without waiting and calls `closed` once it has
// been dismissed; where there is nothing to show it with, calls it at once.
void showNoWindowMessage(const std::string& text, std::function<void()> closed);

class WindowlessEnd {
 public:
  using ShowMessage = std::function<void(const std::string&, std::function<void()>)>;
  // `quit` ends the event loop (Application::quit); `show` shows the
  // message (tests pass their own).
  explicit WindowlessEnd(std::function<void()> quit, ShowMessage show = showNoWindowMessage)
      : quit_(std::move(quit)), show_(std::move(show)) {}

  // UI thread: no window; `message` is shown where the platform can.
  void windowFailed(const std::string& message);
  // Run task: the run has returned.
  void runEnded();

 private:
  void messageClosed();
  // Under mu_: ends the loop when nothing is left to wait for.
  void check();

  std::function<void()> quit_;
  ShowMessage show_;
  std::mutex mu_;
  bool noWindow_ = false;
  bool runEnded_ = false;
  bool messageOpen_ = false;
};

}  // namespace quastel
