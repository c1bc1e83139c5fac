#include <windows.h>
// After windows.h, which it needs.
#include <restartmanager.h>

#include <algorithm>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/win32_error.h"

namespace quastel::files {

namespace {

Error lastError(std::string_view op, const fs::path& path) {
  return pathError(op, path, win32Code(GetLastError()));
}

HANDLE openHandle(const fs::path& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD attributes, bool inheritable) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable ? TRUE : FALSE};
  return CreateFileW(systemPath(path).c_str(), access, share, &sa, disposition, attributes, nullptr);
}

DWORD attributesFor(unsigned mode) {
  return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

DWORD shareFor(const FileOptions& options) {
  DWORD share = options.sharedReadWrite ? FILE_SHARE_READ | FILE_SHARE_WRITE
                : options.sharedRead    ? FILE_SHARE_READ
                                        : 0;
  return share | (options.sharedDelete ? FILE_SHARE_DELETE : 0);
}

bool isDirectory(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Status removeTreeW(const std::wstring& path, const fs::path& shown) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return pathError("remove", shown, win32Code(code));
  }
  if (attrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  bool isDir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  // A junction or folder link is removed itself, never followed.
  if (isDir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    Status first;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        Status s = removeTreeW(path + L"\\" + fd.cFileName, shown / fd.cFileName);
        if (!s && first) first = std::move(s);
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    if (RemoveDirectoryW(path.c_str())) return {};
    if (!first) return first;
    return lastError("remove", shown);
  }
  if (isDir ? !RemoveDirectoryW(path.c_str()) : !DeleteFileW(path.c_str()))
    return lastError("remove", shown);
  return {};
}

}  // namespace

std::error_code refusedRename(const fs::path& from, const fs::path& to);
bool durableWanted(const FileOptions& options);

// "\\?\" form of an absolute path: no MAX_PATH limit and no reinterpretation
// of the name elements (trailing dots, device names).
std::wstring systemPath(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::wstring w = abs.lexically_normal().make_preferred().wstring();
  if (w.starts_with(LR"(\\?\)")) return w;
  if (w.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + w.substr(2);
  return LR"(\\?\)" + w;
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), size_t{1} << 30));
    DWORD put = 0;
    if (!WriteFile(handle_, data.data(), chunk, &put, nullptr)) return lastError("write", path_);
    data.remove_prefix(put);
  }
  return {};
}

Result<size_t> File::read(char* buffer, size_t size) {
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, size_t{1} << 30));
  DWORD got = 0;
  if (!ReadFile(handle_, buffer, chunk, &got, nullptr)) return lastError("read", path_);
  return size_t{got};
}

Result<size_t> File::readAt(uint64_t offset, char* buffer, size_t size) {
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, size_t{1} << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(handle_, buffer, chunk, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return lastError("read", path_);
  }
  return size_t{got};
}

Status File::truncate() {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_))
    return lastError("truncate", path_);
  return {};
}

Status File::sync() {
  if (!FlushFileBuffers(handle_)) return lastError("sync", path_);
  return {};
}

Status File::close() {
  if (handle_ == invalidHandle) return {};
  HANDLE h = handle_;
  handle_ = invalidHandle;
  // In the writer's own thread, so the flushes of many files run side by side.
  if (durable_ && !FlushFileBuffers(h)) {
    Error e = lastError("sync", path_);
    CloseHandle(h);
    return e;
  }
  if (!CloseHandle(h)) return lastError("close", path_);
  return {};
}

Result<File> createExclusive(const fs::path& path, const FileOptions& options) {
  // CREATE_NEW fails on an existing name: nothing is ever taken over.
  HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, shareFor(options), CREATE_NEW,
                        attributesFor(options.mode), options.inheritable);
  if (h == INVALID_HANDLE_VALUE) return lastError("create", path);
  return File(h, path);
}

Result<File> createNew(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                       const FileOptions& options) {
  for (int attempt = 0;; ++attempt) {
    Result<File> f = createExclusive(dir / fromUtf8(sformat("%s%d%s", prefix, randomNumber(), suffix)), options);
    if (f) return f;
    if (f.error().is(std::errc::file_exists) && attempt < 10000) continue;
    return pathError("create", dir / fromUtf8(sformat("%s*%s", prefix, suffix)), f.error().code());
  }
}

Result<File> createOrTruncate(const fs::path& path, const FileOptions& options) {
  HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, shareFor(options), CREATE_ALWAYS,
                        attributesFor(options.mode), options.inheritable);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return File(h, path, durableWanted(options));
}

Result<File> openAppend(const fs::path& path, const FileOptions& options) {
  HANDLE h = openHandle(path, FILE_APPEND_DATA | SYNCHRONIZE, shareFor(options), OPEN_ALWAYS,
                        attributesFor(options.mode), options.inheritable);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return File(h, path);
}

Result<File> openRead(const fs::path& path) {
  HANDLE h = openHandle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, false);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return File(h, path);
}

// Sharing nothing but delete: another open asking for read or write access
// gets ERROR_SHARING_VIOLATION before anything is truncated, while renames of
// the held file (which need only delete access) work. The system closes the
// handles of a killed process.
Result<File> holdExclusive(const fs::path& path, const HoldOptions& options) {
  HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                        options.truncate ? CREATE_ALWAYS : OPEN_ALWAYS,
                        attributesFor(options.mode), false);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return File(h, path);
}

Status makeDirs(const fs::path& path, unsigned mode) {
  std::wstring w = systemPath(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    if (isDirectory(w)) return {};
    return pathError("mkdir", path, win32Code(code));
  }
  fs::path parent = path.parent_path();
  if (code != ERROR_PATH_NOT_FOUND || parent.empty() || parent == path)
    return pathError("mkdir", path, win32Code(code));
  if (Status made = makeDirs(parent, mode); !made) return made;
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isDirectory(w)) return {};
  return pathError("mkdir", path, win32Code(code));
}

Status removeTree(const fs::path& path) { return removeTreeW(systemPath(path), path); }

Result<EntryStatus> entryStatus(const fs::path& path) {
  // The attributes of the name itself: a reparse point is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryStatus{};
    return pathError("stat", path, win32Code(code));
  }
  EntryStatus out;
  const DWORD attrs = data.dwFileAttributes;
  out.kind = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryStatus::link
             : (attrs & FILE_ATTRIBUTE_DIRECTORY)   ? EntryStatus::folder
             : (attrs & FILE_ATTRIBUTE_DEVICE)      ? EntryStatus::other
                                                    : EntryStatus::file;
  out.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  out.time = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                  data.ftLastWriteTime.dwLowDateTime);
  out.mode = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return out;
}

Status removeFile(const fs::path& path) {
  std::wstring w = systemPath(path);
  if (DeleteFileW(w.c_str())) return {};
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return pathError("remove", path, win32Code(code));
}

Result<uint64_t> freeSpace(const fs::path& folder) {
  // The folder itself, not its volume's root (which std::filesystem::space
  // asks): a disk mounted on a folder has its own free space.
  std::wstring path = systemPath(folder);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return lastError("GetDiskFreeSpaceExW", folder);
  return static_cast<uint64_t>(available.QuadPart);
}

Status rename(const fs::path& from, const fs::path& to, bool replace) {
  std::error_code ec = refusedRename(from, to);
  if (!ec) {
    if (MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(),
                    replace ? MOVEFILE_REPLACE_EXISTING : 0))
      return {};
    ec = win32Code(GetLastError());
  }
  fs::path shownFrom = from, shownTo = to;
  return Error(sformat("rename %s %s: %s", shownFrom.make_preferred(), shownTo.make_preferred(),
                       ec.message()),
               ec);
}

Result<std::vector<FolderEntry>> listFolder(const fs::path& dir) {
  std::vector<FolderEntry> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW((systemPath(dir) + L"\\*").c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return lastError("list", dir);
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back({narrow(fd.cFileName), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                   (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                   (uint64_t{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow});
  } while (FindNextFileW(h, &fd));
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return pathError("list", dir, win32Code(code));
  return out;
}

// The durable files flushed themselves at their close; NTFS journals the
// folder entries.
Status syncDurable(const fs::path&) { return {}; }
Status syncFolder(const fs::path&) { return {}; }

bool heldByAnotherProcess(const Error& error) {
  if (error.code().category() != win32Category()) return false;
  switch (static_cast<DWORD>(error.code().value())) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

// A folder whose files were all removed but one is still there: deleted
// while another program had it open (sharing deletion, as scanners do), it
// goes when that program closes it.
bool removalHeldUp(const Error& error) {
  return heldByAnotherProcess(error) || (error.code().category() == win32Category() &&
                                         static_cast<DWORD>(error.code().value()) == ERROR_DIR_NOT_EMPTY);
}

namespace {

// The files the Restart Manager is asked about: `path` itself, or for a
// folder the files in it (a folder's own handle is not what holds it).
std::vector<std::wstring> heldCandidates(const fs::path& path) {
  constexpr size_t most = 4096;
  std::vector<std::wstring> out;
  if (!isDirectory(systemPath(path))) {
    out.push_back(systemPath(path));
    return out;
  }
  std::vector<fs::path> folders{path};
  while (!folders.empty() && out.size() < most) {
    const fs::path dir = std::move(folders.back());
    folders.pop_back();
    Result<std::vector<FolderEntry>> entries = listFolder(dir);
    if (!entries) continue;
    for (const FolderEntry& e : *entries) {
      if (e.isLink) continue;
      if (e.isFolder) folders.push_back(dir / fromUtf8(e.name));
      else if (out.size() < most) out.push_back(systemPath(dir / fromUtf8(e.name)));
    }
  }
  return out;
}

std::string processName(const RM_PROCESS_INFO& info) {
  std::wstring name = info.strAppName;
  if (HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.Process.dwProcessId)) {
    wchar_t image[MAX_PATH];
    DWORD size = MAX_PATH;
    if (QueryFullProcessImageNameW(p, 0, image, &size))
      name = fs::path(std::wstring(image, size)).filename().wstring();
    CloseHandle(p);
  }
  if (name.empty()) name = L"a process";
  return sformat("%s (pid %d)", narrow(name), static_cast<uint64_t>(info.Process.dwProcessId));
}

}  // namespace

// rstrtmgr.dll is delay-loaded (cmake/DelayLoad.cmake): its first call,
// here, loads it from System32.
std::vector<std::string> holdersOf(const fs::path& path) {
  std::vector<std::wstring> candidates = heldCandidates(path);
  if (candidates.empty()) return {};
  std::vector<LPCWSTR> names;
  for (const std::wstring& c : candidates) names.push_back(c.c_str());
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS) return {};
  std::vector<std::string> out;
  if (RmRegisterResources(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0,
                          nullptr) == ERROR_SUCCESS) {
    std::vector<RM_PROCESS_INFO> infos;
    UINT needed = 0, count = 0;
    DWORD reasons = 0;
    DWORD rc = ERROR_MORE_DATA;
    // The list may grow between the calls.
    for (int attempt = 0; rc == ERROR_MORE_DATA && attempt < 4; ++attempt) {
      infos.resize(needed);
      count = needed;
      rc = RmGetList(session, &needed, &count, infos.empty() ? nullptr : infos.data(), &reasons);
    }
    if (rc == ERROR_SUCCESS) {
      const DWORD self = GetCurrentProcessId();
      for (UINT i = 0; i < count && i < infos.size(); ++i)
        if (infos[i].Process.dwProcessId != self) out.push_back(processName(infos[i]));
    }
  }
  RmEndSession(session);
  return out;
}

}  // namespace quastel::files
