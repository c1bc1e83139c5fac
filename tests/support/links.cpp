#include "support/links.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "support/child_process.h"
#include "support/host_paths.h"

namespace quastel::test {

namespace fs = std::filesystem;

bool makeJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring print = target.wstring(), sub = L"\\??\\" + print;
  // REPARSE_DATA_BUFFER's mount point form: tag, length, reserved, then four
  // name offsets and lengths and the two names, each ending in a NUL.
  std::vector<WCHAR> names(sub.begin(), sub.end());
  names.push_back(0);
  names.insert(names.end(), print.begin(), print.end());
  names.push_back(0);
  const WORD namesBytes = static_cast<WORD>(names.size() * sizeof(WCHAR));
  std::vector<unsigned char> buf(8 + 8 + namesBytes);
  auto put16 = [&](size_t at, size_t v) {
    const WORD w = static_cast<WORD>(v);
    std::memcpy(buf.data() + at, &w, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, 8 + namesBytes);
  put16(8, 0);
  put16(10, sub.size() * sizeof(WCHAR));
  put16(12, (sub.size() + 1) * sizeof(WCHAR));
  put16(14, print.size() * sizeof(WCHAR));
  std::memcpy(buf.data() + 16, names.data(), namesBytes);
  DWORD n = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                  static_cast<DWORD>(buf.size()), nullptr, 0, &n, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(link.c_str());
  return ok;
}

bool isReparsePoint(const fs::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Under Wine, where neither a junction nor a symbolic link can be made
// through Windows (Wine 8 refuses the one and does nothing for the other),
// a link of the host's file system is what such a link is to the program: a
// folder that is a reparse point. Made by the host's ln.
bool makeHostLink(const fs::path& link, const fs::path& target) {
  Result<std::string> unixLink = unixPath(link.parent_path()),
                      unixTarget = unixPath(target);
  if (!unixLink || !unixTarget) return false;
  auto ln = ChildProcess::startHostProgram(
      "/bin/ln", {"-s", *unixTarget, *unixLink + "/" + toUtf8(link.filename())});
  if (!ln) return false;
  // Wine cannot wait for a host program: the link's appearance is the sign.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (isReparsePoint(link)) return true;
  return false;
}

// Removes a host link that Wine cannot remove (by the host's rm), so that
// the test's folder goes with the test.
void removeHostLink(const fs::path& link) {
  Result<std::string> unixLink = unixPath(link);
  if (!unixLink) return;
  auto rm = ChildProcess::startHostProgram("/bin/rm", {"-f", *unixLink});
  if (!rm) return;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until && isReparsePoint(link);
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
  }
}

// A directory symbolic link, or (Wine) the host's link.
bool makeDirectoryLink(const fs::path& link, const fs::path& target) {
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY |
                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      isReparsePoint(link))
    return true;
  return makeHostLink(link, target);
}

}  // namespace quastel::test
#endif
