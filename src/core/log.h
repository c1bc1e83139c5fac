// The program's running log: plain lines on standard output, without time
// stamps or levels, flushed as they are written so that a redirected GUI exe
// shows every line even though the process ends without unwinding.
#pragma once

#include <string_view>

#include "core/format.h"

namespace quastel::log {

// Writes `text` exactly as given (the caller's format carries its "\n").
void write(std::string_view text);

template <class... Args>
void printf(std::string_view fmt, const Args&... args) {
  write(sformat(fmt, args...));
}

}  // namespace quastel::log
