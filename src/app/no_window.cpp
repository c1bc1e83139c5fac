/*
 * Without a window, the later of the run's end and the message's close calls quit_, decided from
 * flags kept under one mutex.
 */
#include "app/no_window.h"

namespace quastel {

void WindowlessEnd::windowFailed(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    noWindow_ = true;
    messageOpen_ = true;
  }
  // Called with mu_ released, because show_ may run the callback at once on this thread and
  // messageClosed locks mu_ again.
  show_(message, [this] { messageClosed(); });
}

void WindowlessEnd::runEnded() {
  std::lock_guard lock(mu_);
  runEnded_ = true;
  check();
}

void WindowlessEnd::messageClosed() {
  std::lock_guard lock(mu_);
  messageOpen_ = false;
  check();
}

void WindowlessEnd::check() {
  if (noWindow_ && runEnded_ && !messageOpen_) quit_();
}

}  // namespace quastel
