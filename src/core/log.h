// The program's running log: plain lines on standard output, without time
// stamps or levels, flushed as they are written so that a redirected GUI exe
// shows every line even though the process ends without unwinding. The one
// other form is the standard logger's warning on standard error, which the
// theme detection writes.
//
// The same lines also go, each with a local time stamp, to a log file of the
// run once one is open (a GUI exe started from Explorer or a browser has no
// standard output anyone sees): one file per run in a folder that keeps the
// newest few runs. Lines that only the log file should carry (the launch
// options, which renderer draws the window) go through fileOnly().
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

namespace quastel::log {

// Writes `text` exactly as given (the caller's format carries its "\n").
void write(std::string_view text);
// Writes `text` to the log file only.
void fileOnly(std::string_view text);

// Standard output and error carry the program's bytes exactly: on Windows
// they are switched out of text mode, so "\n" is not turned into "\r\n".
void prepareStandardStreams();

// Writes "YYYY/MM/DD HH:MM:SS <text> <error>\n" (local date and time) to
// standard error, flushed.
void warning(std::string_view text, const Error& error);

// `t` in the local time zone (the platform's thread-safe conversion).
std::tm localTime(std::time_t t);

// How many runs' files the log folder keeps, this run's included.
inline constexpr size_t keptRuns = 10;

// Makes `dir` and a new file "Quastel-<date>-<time>-<n>.log" in it for this
// run's lines, then removes the oldest files there beyond keptRuns. Lines
// written before are not in it. Returns the file's path.
Result<std::filesystem::path> openFile(const std::filesystem::path& dir);
// Closes the log file; later lines go to the standard streams only.
void closeFile();

template <class... Args>
void printf(std::string_view fmt, const Args&... args) {
  write(sformat(fmt, args...));
}

template <class... Args>
void filef(std::string_view fmt, const Args&... args) {
  fileOnly(sformat(fmt, args...));
}

}  // namespace quastel::log
