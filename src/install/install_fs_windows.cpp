#include <windows.h>

#include <bit>

#include <zip.h>

#include "core/format.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "install/install_fs.h"

namespace quastel::installfs {

namespace {

// "\\?\" form of an absolute path: no MAX_PATH limit and no reinterpretation
// of the name elements, which the extraction has already checked.
std::wstring longPath(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::wstring w = abs.lexically_normal().make_preferred().wstring();
  if (w.starts_with(LR"(\\?\)")) return w;
  if (w.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + w.substr(2);
  return LR"(\\?\)" + w;
}

Error lastError(std::string_view op, const fs::path& path) {
  return pathError(op, path, win32Code(GetLastError()));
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

OutputFile::~OutputFile() {
  if (handle_ != invalid) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<OutputFile> OutputFile::create(const fs::path& path, unsigned mode) {
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attrs,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  OutputFile f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  return f;
}

Status OutputFile::write(const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &done, nullptr))
      return lastError("write", path_);
    data += done;
    size -= done;
  }
  return {};
}

Status OutputFile::close() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = invalid;
  if (!CloseHandle(h)) return lastError("close", path_);
  return {};
}

Status makeDir(const fs::path& path) {
  std::wstring w = longPath(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return {};
  return pathError("mkdir", path, win32Code(code));
}

Status makeDirs(const fs::path& path, unsigned) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return pathError("mkdir", path, ec);
  return {};
}

Status removeTree(const fs::path& path) { return removeTreeW(longPath(path), path); }

Status renameDir(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), 0)) {
    DWORD code = GetLastError();
    return Error(sformat("rename %s %s: %s", from, to, win32Message(code)), win32Code(code));
  }
  return {};
}

unsigned availableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

Result<zip_t*> openArchive(const fs::path& archive) {
  zip_error_t error;
  zip_error_init(&error);
  std::wstring w = longPath(archive);
  zip_source_t* src = zip_source_win32w_create(w.c_str(), 0, -1, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    Error e(sformat("open %s: %s", archive, zip_error_strerror(&error)));
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  return za;
}

bool nameElementAllowed(std::string_view element) {
  for (char c : element) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view(R"(<>:"/\|?*)").find(c) != std::string_view::npos)
      return false;
  }
  // Windows drops trailing dots and blanks, so "x." and "x" would be one file
  // (and ".. " would climb out).
  if (element.ends_with('.') || element.ends_with(' ')) return false;
  // Device names, with or without an extension, open the device instead.
  std::string_view base = element.substr(0, element.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return false;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '0' && upper[3] <= '9')
    return false;
  return true;
}

bool backslashIsSeparator() { return true; }

std::string pathKey(std::string_view relativeUtf8) {
  std::wstring w = widen(relativeUtf8);
  if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return narrow(w);
}

}  // namespace quastel::installfs
