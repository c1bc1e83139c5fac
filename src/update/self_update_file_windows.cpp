// ".new" is opened sharing nothing but delete: a second bootstrapper asking
// for read or write access gets ERROR_SHARING_VIOLATION before anything is
// truncated, while our own renames (which need only delete access) work on
// the file we hold. The system closes the handle of a killed process, so a
// stale ".new" is free again.
#include <windows.h>

#include "core/format.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "update/self_update_file.h"

namespace quastel::selfupdate {

namespace {

class WindowsNewFile : public NewFile {
 public:
  WindowsNewFile(HANDLE h, fs::path path) : h_(h), path_(std::move(path)) {}
  ~WindowsNewFile() override { CloseHandle(h_); }
  Status write(std::string_view data) override {
    while (!data.empty()) {
      DWORD put = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!WriteFile(h_, data.data(), chunk, &put, nullptr))
        return pathError("write", path_, win32Code(GetLastError()));
      data.remove_prefix(put);
    }
    return {};
  }

 private:
  HANDLE h_;
  fs::path path_;
};

}  // namespace

Result<std::unique_ptr<NewFile>> openNewFile(const fs::path& path, const fs::path& exe) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    Error err = pathError("open", path, win32Code(code));
    if (code == ERROR_SHARING_VIOLATION) return inUseError(exe, std::move(err));
    return err;
  }
  return std::unique_ptr<NewFile>(new WindowsNewFile(h, path));
}

Status renameFile(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  std::error_code ec = win32Code(GetLastError());
  return Error(sformat("rename %s %s: %s", from, to, ec.message()), ec);
}

void removeFile(const fs::path& path) { DeleteFileW(path.c_str()); }

}  // namespace quastel::selfupdate
