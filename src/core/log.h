// The program's running log: plain lines on standard output, without time
// stamps or levels, flushed as they are written so that a redirected GUI exe
// shows every line even though the process ends without unwinding.
//
// The same lines also go, each with a local time stamp, to a log file of the
// run once one is open (a GUI exe started from Explorer or a browser has no
// standard output anyone sees): one file per run in a folder that keeps the
// newest few runs. Lines that only the log file should carry (the launch
// options, which renderer draws the window) go through fileOnly().
#pragma once

#include <filesystem>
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

// How many runs' files the log folder keeps, this run's included.
inline constexpr size_t keptRuns = 10;

// Makes `dir` and a new file "Quastel-<date>-<time>-<n>.log" in it for this
// run's lines, then removes the oldest files there beyond keptRuns. Lines
// written before are not in it. Returns the file's path.
Result<std::filesystem::path> openFile(const std::filesystem::path& dir);

// "2026/12/31 10:42:36 " in local time: the prefix of each line in the file.
std::string timeStamp();

template <class... Args>
void printf(std::string_view fmt, const Args&... args) {
  write(sformat(fmt, args...));
}

template <class... Args>
void filef(std::string_view fmt, const Args&... args) {
  fileOnly(sformat(fmt, args...));
}

}  // namespace quastel::log
