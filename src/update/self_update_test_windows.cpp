#include <windows.h>

#include "core/paths.h"
#include "core/win32_error.h"
#include "update/self_update_test_support.h"

namespace quastel::selfupdate::test {

// A handle with delete access that does not share delete: the file can still
// be opened for reading and writing (and truncated), but no one can rename or
// remove it while the handle is open, as with a scanner looking at the file.
SecondRenameBlocker::SecondRenameBlocker(const fs::path& newFile) {
  HANDLE h = CreateFileW(newFile.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = h;
  active_ = true;
}

SecondRenameBlocker::~SecondRenameBlocker() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace quastel::selfupdate::test
