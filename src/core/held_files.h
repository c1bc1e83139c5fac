// Temporary files that live only as long as the run that made them: while
// the process lives it holds each one, so that another run's sweep of the
// temporary folder leaves it alone, and it removes them on every way out it
// controls — when done with one, and at the end of the process (Cancel,
// the window closed) for any still there. A file left by a killed run is
// held by nobody: the next sweep removes it. A file held "kept" (a download
// the next run continues) is held the same way but outlives the process.
//
// Holding is the file layer's: POSIX an flock, Windows any open handle (a
// sweep opens exclusively, which fails while one is open), here one that
// reads and lets others read, so the archive can still be extracted.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace quastel::heldfiles {

// Holds `path`, a file this process has just made, until remove().
Status hold(const std::filesystem::path& path);
// Holds `path` the same way, but the file outlives the run: removeAll()
// leaves it, and release() ends the hold and keeps the file (a download
// that the next run continues).
Status holdKept(const std::filesystem::path& path);
void release(const std::filesystem::path& path);
// Ends the hold, kept or not, and removes the file (a missing file is fine).
void remove(const std::filesystem::path& path);
// A folder this process is filling for a while (the extraction's staging
// folder while the download goes on), removed by removeAll() unless
// released first; it is not held against others. `undo`, when given, runs
// in removeAll() first and must be quick (the UI thread ends the process
// with it): it puts back what the folder took from elsewhere (a delta
// update's moved files), and when it answers false the folder stays for a
// later run to finish that.
void keepFolder(const std::filesystem::path& dir, std::function<bool()> undo = {});
void releaseFolder(const std::filesystem::path& dir);
// Removes every file still held and every folder kept; for the end of the
// process.
void removeAll();
// Removes every "<prefix>*<suffix>" in `dir` that no living process holds.
void sweep(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);

}  // namespace quastel::heldfiles
