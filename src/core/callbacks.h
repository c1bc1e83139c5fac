// The two display callbacks through which the stages report to the window.
// Both are called on the run task, synchronously; the receiver hands the
// change to the UI thread and never waits for it.
#pragma once

#include <functional>
#include <string_view>

namespace quastel {

// A status text and the fraction done (clamped to 0..1 by the receiver).
using ProgressCallback = std::function<void(std::string_view text, float fraction)>;
// A status text that replaces the status line. May be empty (absent).
using StatusCallback = std::function<void(std::string_view text)>;

}  // namespace quastel
