// The file layer's copies and moves of whole files that keep what a file
// is (core/file.h has the rest; file_copy_posix.cpp, file_copy_windows.cpp):
// a modification time fine enough to tell a rewrite, a copy that may be a
// clone, and a move that sets the mode. The delta update copies and moves
// an installed version's unchanged files with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "core/error.h"

namespace quastel::files {

// The modification time of a file at the finest the system keeps it
// (POSIX nanoseconds, Windows 100 ns ticks: std::filesystem's own reads
// whole seconds on Windows, too coarse to tell a file rewritten at once);
// nothing when it cannot be read.
std::optional<int64_t> fileTime(const std::filesystem::path& path, std::error_code& ec);

// Copies `from` to the new file `to`, made with the permission bits `mode`
// as an extracted file of that mode is, and on its way to the disk as the
// extraction's files are (files::FileOptions::durable), so syncDurable() of its
// folder covers it. Where the file system can, the copy is a clone that
// shares the blocks until either file is written (a write to one never
// shows in the other): Linux FICLONE (btrfs, XFS); on Windows CopyFileW
// clones by itself on ReFS. A hard link is never used: a client that
// rewrites a file in place would change the other version's file too.
// Answers whether it was known to be a clone.
Result<bool> copyOrClone(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

// Moves the unchanged file `from` of a version no longer in use to the new
// name `to` (not there yet) in the same file system, giving it the
// permission bits `mode` as copyOrClone() does (`asMade`: what the creation
// mask leaves of them; else exactly them, as a file moved back had them).
// Its bytes reached the disk when its own version was installed, so
// syncDurable() of the new folder covers it, a mode that had to change too.
// `waiting`: the rename waits out other programs' holds
// (files::renameWaiting; Windows). The read-only attribute follows the mode
// on Windows.
Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode,
                bool asMade = true, bool waiting = true);

#ifdef _WIN32
namespace testing {
// Tests: called with the new file of copyOrClone() once its bytes are
// written, before it is opened again for its flush, where a virus scanner
// opens a new file. Empty: nothing.
void setAfterCopy(std::function<void(const std::filesystem::path& to)> hook);
}  // namespace testing
#endif

}  // namespace quastel::files
