// The threads whose last act ends the process, or comes just before its
// end: the run, the window's closing task, the no-window message.
#pragma once

#include <chrono>
#include <thread>

namespace quastel {

// Such a thread waits here for the end instead of returning. Under Wine a
// thread that is still exiting when another one ends the process can crash
// it: the ending signals every other thread, and one whose thread block is
// already gone faults in the signal handler, so the process ends with
// SIGSEGV instead of status 0 (about 2 in 1,000 windowless runs under
// load). A waiting thread is simply taken by the end; the cost is one idle
// thread, on every system.
[[noreturn]] inline void waitForTheProcessEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quastel
