// The program's file operations: every open, write, rename, folder creation
// and removal goes through here (file_posix.cpp, file_windows.cpp), so each
// rule is written once — whole writes, exclusive random names, held files
// that the system lets go of when their holder dies, read-only files that do
// not stop a removal on Windows.
//
// Errors read "<op> <path>: <reason>" ("rename <from> <to>: <reason>"), with
// the paths in the system's own separators and the system's code kept, so
// Error::is(std::errc::...) works on them. On Windows every path is used in
// its "\\?\" form: no MAX_PATH limit, and no reinterpretation of names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quastel::files {

namespace fs = std::filesystem;

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor
#endif

// How a file is made.
struct FileOptions {
  // Permission bits of a file that is made. POSIX: subject to the umask.
  // Windows: a mode without the owner-write bit makes the file read-only.
  unsigned mode = 0600;
  // POSIX: an existing file gets `mode` too, exactly (no umask).
  bool setMode = false;
  // Child processes started with handle inheritance get the handle.
  bool inheritable = false;
  // Windows: others may open the file for reading and writing while it is
  // open here. Without it (or sharedRead) nobody else can open it at all.
  bool sharedReadWrite = false;
  // Windows: the file may be renamed or deleted while it is open here (a
  // deleted file goes when its last handle closes).
  bool sharedDelete = false;
  // Windows: others may open the file for reading, never for writing.
  bool sharedRead = false;
  // The file is one of many whose content must be on the disk before they
  // are put in place (an extracted client). Windows: close() flushes it
  // first (FlushFileBuffers), so the flushes run in the writers' threads.
  // POSIX: its write-back starts after every durableWriteBack bytes
  // written and at close(); syncDurable() waits for it.
  bool durable = false;
};

// An open file, closed by close() or the destructor (whose result is
// ignored). Move-only.
class File {
 public:
  File() = default;
  File(NativeHandle handle, fs::path path, bool durable = false)
      : handle_(handle), path_(std::move(path)), durable_(durable) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return handle_ != invalidHandle; }
  NativeHandle nativeHandle() const { return handle_; }
  const fs::path& path() const { return path_; }

  // Gives the handle up: the caller closes it.
  NativeHandle release() {
    path_.clear();
    return std::exchange(handle_, invalidHandle);
  }

  // Writes all of `data` (or fails saying why: "write <path>: <reason>").
  Status write(std::string_view data);
  // Reads up to `size` bytes; 0 at the end of the file.
  Result<size_t> read(char* buffer, size_t size);
  // Reads up to `size` bytes at `offset`; 0 at or past the end. Windows: the
  // handle's own position moves; POSIX: it does not.
  Result<size_t> readAt(uint64_t offset, char* buffer, size_t size);
  // Empties the file and goes back to its start.
  Status truncate();
  // Its content and size are on the disk when this returns (fsync,
  // FlushFileBuffers).
  Status sync();
  Status close();

#ifdef _WIN32
  static inline const NativeHandle invalidHandle = reinterpret_cast<void*>(intptr_t{-1});
#else
  static constexpr NativeHandle invalidHandle = -1;
#endif

 private:
  NativeHandle handle_ = invalidHandle;
  fs::path path_;
  bool durable_ = false;  // FileOptions::durable
  uint64_t unflushed_ = 0;  // POSIX, durable: written since its write-back last started
};

// POSIX: a durable file's write-back starts after every this many bytes
// written, so a large file is on its way to the disk while it is written.
inline constexpr uint64_t durableWriteBack = uint64_t{8} << 20;

// A new file "<prefix><random decimal><suffix>" in `dir`, open for reading
// and writing. The name is taken only if nothing of that name exists (not
// even a link), so nothing is ever taken over; a clash draws another number.
Result<File> createNew(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                       const FileOptions& options = {});

// A new file at `path`, open for reading and writing; refused ("create
// <path>: ...", std::errc::file_exists) when anything of that name exists,
// even a link.
Result<File> createExclusive(const fs::path& path, const FileOptions& options = {});

// Opens `path` for reading and writing, made when absent, emptied when
// present. A link lying at `path` is not written through (POSIX).
Result<File> createOrTruncate(const fs::path& path, const FileOptions& options = {});

// Opens `path` for appending, made when absent: every write goes to the end
// of the file as it is then, also with other writers at it.
Result<File> openAppend(const fs::path& path, const FileOptions& options = {});

// Opens an existing file for reading; others may read, write, rename and
// delete it meanwhile.
Result<File> openRead(const fs::path& path);

// How a file is held.
struct HoldOptions {
  unsigned mode = 0600;  // as FileOptions::mode, for a file that is made
  // Empties the file once it is held (never before: a file someone else
  // holds is left as it is), and (POSIX) gives it `mode` exactly.
  bool truncate = false;
};

// Opens `path` for reading and writing, made when absent, and holds it so
// that no other holder gets it until the File is gone — closed or its
// process dead, whichever comes first; a file left by a killed holder is free
// again. POSIX: flock(LOCK_EX), and the path must still name the file that
// was locked. Windows: opened sharing nothing but delete, so another open for
// reading or writing fails while renames of the held file work. When someone
// else holds it, the error satisfies heldElsewhere().
Result<File> holdExclusive(const fs::path& path, const HoldOptions& options = {});
// The same, trying again every `poll` until it is held or `timeout` passed;
// then the last error.
Result<File> waitExclusive(const fs::path& path, std::chrono::milliseconds timeout,
                           const HoldOptions& options = {},
                           std::chrono::milliseconds poll = std::chrono::milliseconds(50));
// Whether an error of holdExclusive means the file is held by someone else.
bool heldElsewhere(const Error& error);

// What lies at `path` itself: a link is never followed. A file's size,
// modification time (POSIX nanoseconds, Windows 100 ns ticks) and permission
// bits (Windows: 0444 when read-only, else 0666). On Windows every reparse
// point (a symbolic link, a junction, a mount point) counts as a link. A
// missing path is no error: its kind says so.
struct EntryStatus {
  enum Kind { missing, file, folder, link, other } kind = missing;
  uint64_t size = 0;
  int64_t time = 0;
  unsigned mode = 0;
};
Result<EntryStatus> entryStatus(const fs::path& path);

// Makes `path` and its missing parents with `mode` (POSIX, subject to the
// umask); an existing folder is fine.
Status makeDirs(const fs::path& path, unsigned mode = 0777);
// Removes `path` with everything in it, links removed rather than followed;
// a missing path is fine. On Windows read-only files are cleared first.
Status removeTree(const fs::path& path);
// Removes one file; a missing file is fine.
Status removeFile(const fs::path& path);
// The bytes this user may still write on the file system that holds the
// folder `folder` (which must exist), asked of that folder itself: a disk
// mounted on a folder counts, not the one of its drive or parent.
Result<uint64_t> freeSpace(const fs::path& folder);
// Renames a file or folder. Without `replace` the rename fails when `to`
// exists. Error: "rename <from> <to>: <reason>".
Status rename(const fs::path& from, const fs::path& to, bool replace);

// Durability. A file's content and a folder's entries reach the disk some
// time after they are written; a power cut before that can leave a complete
// looking tree of truncated files. What is put in place by a rename is made
// to reach the disk first:
//   files written with FileOptions::durable into `folder`;
//   syncDurable(folder);       they and their names are on the disk
//   rename(folder, target);
//   syncFolder(target's parent);  the rename is on the disk
// Every file written with FileOptions::durable and closed so far on the file
// system that holds `place` (by any thread), and the folder entries that
// name them and the folders they are in, are on the disk when this returns.
// POSIX: one syncfs of that file system, which writes whatever else is
// waiting there too: a large file of no more use (a downloaded archive) is
// best removed before it. Windows: the durable files were flushed at their
// close and NTFS journals the folder entries, so nothing is left to do.
Status syncDurable(const fs::path& place);
// The entries of `folder` (a rename into it, a new name) are on the disk
// when this returns. POSIX: fsync of the folder. Windows: nothing to do.
Status syncFolder(const fs::path& folder);

// Other processes' holds. Windows refuses to rename or remove a file that
// another process has open without delete sharing, and to rename a folder
// while a file in it is open; virus scanners and the search indexer open new
// executables for a moment right after they are written. The waiting forms
// below try again with growing pauses while the system answers with a
// sharing violation, a lock violation or access denied, for up to
// holdWaitLimit(); the removals also while a folder is not yet empty (a file
// in it was deleted while another program had it open, and stays until that
// program lets go). The last error then names the processes that hold the
// path, where the system can tell. POSIX has no such holds: they are the
// plain operations there.
std::chrono::milliseconds holdWaitLimit();  // 30 s
// Tests shorten the wait; the previous limit is returned.
std::chrono::milliseconds setHoldWaitLimit(std::chrono::milliseconds limit);
// Whether an error is one that another process's hold can cause (Windows:
// a sharing violation, a lock violation or access denied; POSIX: none).
bool heldByAnotherProcess(const Error& error);
// Whether a removal's error is one that another process's hold can cause:
// heldByAnotherProcess(), or (Windows) a folder not yet empty.
bool removalHeldUp(const Error& error);
Status renameWaiting(const fs::path& from, const fs::path& to, bool replace);
Status removeTreeWaiting(const fs::path& path);
Status removeFileWaiting(const fs::path& path);
// The processes ("name (pid N)") that have `path` open, or for a folder the
// files in it, as the system tells it (Windows: the Restart Manager); empty
// where it cannot tell, and on POSIX.
std::vector<std::string> holdersOf(const fs::path& path);

// Tests: the wait shortened while this lives.
struct HoldWaitLimitForTest {
  explicit HoldWaitLimitForTest(std::chrono::milliseconds limit) : previous(setHoldWaitLimit(limit)) {}
  ~HoldWaitLimitForTest() { setHoldWaitLimit(previous); }
  HoldWaitLimitForTest(const HoldWaitLimitForTest&) = delete;
  HoldWaitLimitForTest& operator=(const HoldWaitLimitForTest&) = delete;
  std::chrono::milliseconds previous;
};

namespace testing {
// Tests: every rename() first asks the refusal, and a code it returns fails
// the rename as the system's own error would (as Windows refuses to rename a
// folder with a file open in it, which Wine allows). Empty: none.
using RenameRefusal = std::function<std::error_code(const fs::path& from, const fs::path& to)>;
void setRenameRefusal(RenameRefusal refusal);
// Fuzzing only, never the program: from now on FileOptions::durable is
// ignored, so extracted files are written and closed as any other, their
// write-back never started early. A fuzz target extracts many thousands of
// throw-away archives; sending them to the disk would take most of its time.
void skipDurableSyncsForFuzzing();
#ifndef _WIN32
// Tests: the data syncs of durable files (the early flushes, and each file's
// own where syncfs reports no write-back errors) fail with `code` from now
// on, as after a write-back error; std::errc() ends it.
void setDurableSyncFailure(std::errc code);
// Tests: syncfs is taken as one that reports no write-back errors (Linux
// before 5.8), so each durable file is synced at its close.
void setSyncfsWithoutErrors(bool without);
#endif
}  // namespace testing

// One entry of a folder listing.
struct FolderEntry {
  std::string name;  // UTF-8
  bool isFolder = false;
  bool isLink = false;  // a symbolic link or (Windows) a junction: never followed
  uint64_t size = 0;    // a file's size
};
// The entries of `dir` without "." and "..", in the system's order. On
// Windows through the "\\?\" form: std::filesystem's listings stop at
// 260 characters there, and past them list the working folder instead.
Result<std::vector<FolderEntry>> listFolder(const fs::path& dir);

// Copies the rest of `from` into `to`.
Status copyData(File& from, File& to);
// Copies the file `from` to `to` (created or truncated with `options`).
Status copyFile(const fs::path& from, const fs::path& to, const FileOptions& options = {});
// Makes or empties `path` and writes `data` into it.
Status writeWholeFile(const fs::path& path, std::string_view data, const FileOptions& options = {});
// The same, then the file and its name on the disk (the file synced, then
// its folder): the first error of the write, the sync, the close and the
// folder's sync.
Status writeWholeFileDurably(const fs::path& path, std::string_view data, const FileOptions& options = {});
// The whole content of a file of at most `maxBytes` bytes; a larger one fails
// with std::errc::file_too_large, a folder fails too.
Result<std::string> readWholeFile(const fs::path& path, size_t maxBytes);

// The path as the system's own calls (and libraries calling them) take it:
// on Windows its "\\?\" form, elsewhere the path itself.
fs::path::string_type systemPath(const fs::path& path);
// The same as a path, for std::filesystem's calls (status, sizes, listings):
// on Windows they pass a plain path to the system as it is, which fails past
// 260 characters unless the machine's LongPathsEnabled policy is set. Not
// for listings: listFolder() lists long paths.
inline fs::path longPath(const fs::path& path) { return fs::path(systemPath(path)); }

// A random number for names that should not clash.
uint32_t randomNumber();

}  // namespace quastel::files
