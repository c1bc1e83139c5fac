/*
 * The Windows side of the same file operations, plus moveFile, which renames a file and then sets
 * its attributes. POSIX modes are reduced to one question, whether the owner may write, and that
 * decides the read-only attribute. Failures carry GetLastError, so each error is built before
 * another call can replace it.
 */
#include "install/delta_fs.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <optional>

#include "core/paths.h"
#include "core/win32_error.h"

namespace quastel::deltafs {

namespace {
Error fileError(std::string_view op, const std::filesystem::path& path) {
  return pathError(op, path, win32Code(GetLastError()));
}
}  // namespace

// The last write time in 100 ns ticks since 1601, joined from two 32-bit halves: high 1 and low 5
// give 4,294,967,301.
std::optional<int64_t> fileTime(const std::filesystem::path& path, std::error_code& ec) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(files::systemPath(path).c_str(), GetFileExInfoStandard, &data)) {
    ec = win32Code(GetLastError());
    return std::nullopt;
  }
  ec.clear();
  return static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime);
}

Status makeSparse(files::File& file, uint64_t size) {
  HANDLE h = file.nativeHandle();
  DWORD returned = 0;
  // Marked sparse before it grows, so that the new length need not be backed by disk space.
  if (!DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr))
    return fileError("make sparse", file.path());
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end))
    return fileError("truncate", file.path());
  return {};
}

Status writeAt(files::File& file, uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    OVERLAPPED at{};
    // The offset travels in two halves: 5 GiB is high 1, low 1,073,741,824.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // WriteFile takes a 32-bit length. The minimum is taken before narrowing, since a cast of
    // exactly 4 GiB would give 0.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!WriteFile(file.nativeHandle(), data.data(), chunk, &written, &at) || written == 0)
      return fileError("write", file.path());
    data.remove_prefix(written);
    offset += written;
  }
  return {};
}

Result<bool> copyOrClone(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  // CopyFileW takes the source's attributes along (a read-only client file
  // stays read-only); the target gets the mode's, after its flush.
  const std::wstring target = files::systemPath(to);
  // TRUE makes an existing target an error; the POSIX version truncates it instead.
  if (!CopyFileW(files::systemPath(from).c_str(), target.c_str(), TRUE)) return fileError("copy", to);
  // A copied read-only attribute would make the open for writing below fail.
  if (!SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL)) return fileError("set attributes of", to);
  HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", to);
  std::optional<Error> flushError;
  // The error is kept before CloseHandle, which may overwrite the last error.
  if (!FlushFileBuffers(h)) flushError = fileError("flush", to);
  CloseHandle(h);
  if (flushError) return *flushError;
  // Last, as the flush needed a writable file. 0200 is the owner's write bit: mode 0444 gives
  // read-only, 0644 stays normal.
  if (!(mode & 0200) && !SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY))
    return fileError("set attributes of", to);
  // CopyFileW does not tell whether blocks were shared, so no clone is reported.
  return false;
}

// The unnamed flag has no effect here. A rollback at the end of the process passes `waiting` as
// false, to try the rename without waiting.
Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode, bool,
                bool waiting) {
  // A scanner may hold the old file for a moment; a read-only file can be
  // renamed, and gets the attribute its mode asks, as a copy does.
  if (Status s = waiting ? files::renameWaiting(from, to, false) : files::rename(from, to, false); !s) return s;
  const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // If this fails, the file is already at `to` although an error is returned.
  if (!SetFileAttributesW(files::systemPath(to).c_str(), attributes)) return fileError("set attributes of", to);
  return {};
}

}  // namespace quastel::deltafs
