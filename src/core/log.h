// The program's running log: plain lines on standard output, without time
// stamps or levels, flushed as they are written so that a redirected GUI exe
// shows every line even though the process ends without unwinding.
#pragma once

#include <string_view>

#include "core/format.h"

namespace quastel::log {

// Writes `text` exactly as given (the caller's format carries its "\n").
void write(std::string_view text);

// Standard output and error carry the program's bytes exactly: on Windows
// they are switched out of text mode, so "\n" is not turned into "\r\n".
void prepareStandardStreams();

template <class... Args>
void printf(std::string_view fmt, const Args&... args) {
  write(sformat(fmt, args...));
}

}  // namespace quastel::log
