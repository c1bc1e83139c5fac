// A one-shot signal for ordering a test's threads: one side opens it, the
// other waits for it with a deadline, so that a test states the order it
// needs instead of sleeping and hoping. A mutex and a condition variable
// only: the program keeps clear of the standard library's atomic-wait
// based primitives (docs/architecture.md), and so do its tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quastel::test {

class Latch {
 public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once opened; false when `deadline` passed first.
  [[nodiscard]] bool waitFor(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, deadline, [&] { return open_; });
  }
  bool isOpen() {
    std::lock_guard lock(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace quastel::test
