#include "core/file_copy.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include "core/file.h"
#include "core/paths.h"

namespace quastel::files {

namespace {
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// The process's file creation mask, which a file made with a mode loses.
// Read where the system shows it, so no other thread's file is ever made
// under a changed mask; else set and put back at once.
mode_t creationMask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}
}  // namespace

std::optional<int64_t> fileTime(const std::filesystem::path& path, std::error_code& ec) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ec = lastError();
    return std::nullopt;
  }
  ec.clear();
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<bool> copyOrClone(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  Result<files::File> source = files::openRead(from);
  if (!source) return source.takeError();
  Result<files::File> target = files::createOrTruncate(to, {.mode = mode, .durable = true});
  if (!target) return target.takeError();
  bool cloned = false;
#ifdef FICLONE
  cloned = ::ioctl(target->nativeHandle(), FICLONE, source->nativeHandle()) == 0;
#endif
  Status copied;
  if (!cloned) {
    // In the kernel where it can (no round trip through this process),
    // else through a buffer.
    bool inKernel = true;
    for (;;) {
      ssize_t n = ::copy_file_range(source->nativeHandle(), nullptr, target->nativeHandle(), nullptr,
                                    size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      inKernel = n == 0;
      break;
    }
    if (!inKernel) {
      // Nothing is known of how far it came: again from the start.
      if (Status s = target->truncate(); !s) return s.takeError();
      if (::lseek(source->nativeHandle(), 0, SEEK_SET) != 0) return pathError("seek", from, lastError());
      copied = files::copyData(*source, *target);
    }
  }
  Status closed = target->close();
  if (!copied) return copied.takeError();
  if (!closed) return closed.takeError();
  return cloned;
}

Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode, bool asMade,
                bool) {
  if (Status s = files::rename(from, to, false); !s) return s;
  // As a file made with `mode`: what the mask leaves of it.
  static const mode_t mask = creationMask();
  const mode_t wanted = static_cast<mode_t>(mode) & 07777 & (asMade ? ~mask : 07777);
  struct stat st;
  if (::stat(to.c_str(), &st) != 0) return pathError("stat", to, lastError());
  if ((st.st_mode & 07777) == wanted) return {};
  // The staging folder's syncDurable() (the file system's sync) carries the
  // change to the disk.
  Result<files::File> file = files::openRead(to);
  if (!file) return file.takeError();
  if (::fchmod(file->nativeHandle(), wanted) != 0) return pathError("change the mode of", to, lastError());
  return file->close();
}

}  // namespace quastel::files
