// Work shared by a few threads: the threads started for it, and the first
// error one of them met, which stops the others.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quastel {

// Up to `count` threads, the n-th running `work(n)`. A thread the system
// refuses ends the starting there: the threads started (and usually the
// caller's own) share the work, so the result is fewer, never a failure.
inline std::vector<std::thread> startThreads(unsigned count, const std::function<void(unsigned)>& work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned n = 0; n < count; ++n) {
    try {
      threads.emplace_back(work, n);
    } catch (const std::system_error&) {
      break;
    }
  }
  return threads;
}

// The first error of work done side by side. Once there is one (or stop()
// was called) stopped() is true, and each worker ends after its item.
class FirstError {
 public:
  void set(Error e) {
    std::lock_guard lock(lock_);
    if (!error_) error_ = std::move(e);
    stop_ = true;
  }
  void stop() { stop_ = true; }
  bool stopped() const { return stop_; }
  std::optional<Error> get() const {
    std::lock_guard lock(lock_);
    return error_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::optional<Error> error_;
};

}  // namespace quastel
