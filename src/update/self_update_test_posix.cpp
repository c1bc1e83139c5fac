#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/paths.h"
#include "update/self_update_test_support.h"

namespace {
// The file whose renaming fails while a SecondRenameBlocker lives. Linux has
// no way for one process to keep another from renaming a file in a folder it
// may write, so the test exe puts its own rename in front of the C
// library's.
std::string blockedRename;
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  if (!blockedRename.empty() && blockedRename == from) {
    errno = EBUSY;
    return -1;
  }
  return real(from, to);
}

namespace quastel::selfupdate::test {

SecondRenameBlocker::SecondRenameBlocker(const fs::path& newFile) {
  blockedRename = newFile.string();
  active_ = true;
}

SecondRenameBlocker::~SecondRenameBlocker() { blockedRename.clear(); }

}  // namespace quastel::selfupdate::test
