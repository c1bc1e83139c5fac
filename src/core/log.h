// The program's running log: plain lines on standard output, without time
// stamps or levels, flushed as they are written so that a redirected GUI exe
// shows every line even though the process ends without unwinding. The one
// other form is the standard logger's warning on standard error, which the
// theme detection writes.
#pragma once

#include <ctime>
#include <string_view>

#include "core/format.h"

namespace quastel::log {

// Writes `text` exactly as given (the caller's format carries its "\n").
void write(std::string_view text);

// Standard output and error carry the program's bytes exactly: on Windows
// they are switched out of text mode, so "\n" is not turned into "\r\n".
void prepareStandardStreams();

// Writes "YYYY/MM/DD HH:MM:SS <text> <error>\n" (local date and time) to
// standard error, flushed.
void warning(std::string_view text, const Error& error);

// `t` in the local time zone (the platform's thread-safe conversion).
std::tm localTime(std::time_t t);

template <class... Args>
void printf(std::string_view fmt, const Args&... args) {
  write(sformat(fmt, args...));
}

}  // namespace quastel::log
