#include "core/file_copy.h"

#include <windows.h>

#include <optional>
#include <string_view>

#include "core/file.h"
#include "core/paths.h"
#include "core/win32_error.h"

namespace quastel::files {

namespace {
Error fileError(std::string_view op, const std::filesystem::path& path) {
  return pathError(op, path, win32Code(GetLastError()));
}

std::function<void(const std::filesystem::path&)> afterCopy;
}  // namespace

namespace testing {
void setAfterCopy(std::function<void(const std::filesystem::path& to)> hook) { afterCopy = std::move(hook); }
}  // namespace testing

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

Result<bool> copyOrClone(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  // CopyFileW takes the source's attributes along (a read-only client file
  // stays read-only); the target gets the mode's, after its flush.
  const std::wstring target = files::systemPath(to);
  if (!CopyFileW(files::systemPath(from).c_str(), target.c_str(), TRUE)) return fileError("copy", to);
  if (afterCopy) afterCopy(to);
  if (!SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL)) return fileError("set attributes of", to);
  // A scanner may have opened the new file already: share everything with it.
  HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", to);
  std::optional<Error> flushError;
  if (!FlushFileBuffers(h)) flushError = fileError("flush", to);
  CloseHandle(h);
  if (flushError) return *flushError;
  if (!(mode & 0200) && !SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY))
    return fileError("set attributes of", to);
  return false;
}

Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode, bool,
                bool waiting) {
  // A scanner may hold the old file for a moment; a read-only file can be
  // renamed, and gets the attribute its mode asks, as a copy does.
  if (Status s = waiting ? files::renameWaiting(from, to, false) : files::rename(from, to, false); !s) return s;
  const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (!SetFileAttributesW(files::systemPath(to).c_str(), attributes)) return fileError("set attributes of", to);
  return {};
}

}  // namespace quastel::files
