/*
 * The POSIX side of the file operations a delta update needs: reading a modification time, giving
 * a file its size without writing data, writing at an offset and copying a file by the cheapest
 * way that works. Failures carry the errno of the call that failed, with the path except in
 * fileTime, which reports through its error_code.
 */
#include "install/delta_fs.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include "core/paths.h"

namespace quastel::deltafs {

namespace {
// Call it right after the failed call, before anything else can change errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
}  // namespace

// Nanoseconds since the Unix epoch: 5 s and 7 ns give 5,000,000,007. The Windows version counts in
// another unit, so values compare only within one platform.
std::optional<int64_t> fileTime(const std::filesystem::path& path, std::error_code& ec) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ec = lastError();
    return std::nullopt;
  }
  ec.clear();
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Status makeSparse(files::File& file, uint64_t size) {
  if (::ftruncate(file.nativeHandle(), static_cast<off_t>(size)) != 0)
    return pathError("truncate", file.path(), lastError());
  return {};
}

Status writeAt(files::File& file, uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(file.nativeHandle(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it gets an error of its own; retrying it could loop forever.
    if (n <= 0) return pathError("write", file.path(), n < 0 ? lastError() : std::make_error_code(std::errc::io_error));
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<bool> copyOrClone(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
  Result<files::File> source = files::openRead(from);
  if (!source) return source.takeError();
  Result<files::File> target = files::createOrTruncate(to, {.mode = mode, .durable = true});
  if (!target) return target.takeError();
  bool cloned = false;
#ifdef FICLONE
  // A clone shares the source's blocks. Where the file system refuses, the copy below takes over.
  cloned = ::ioctl(target->nativeHandle(), FICLONE, source->nativeHandle()) == 0;
#endif
  Status copied;
  if (!cloned) {
    // In the kernel where it can (no round trip through this process),
    // else through a buffer.
    bool inKernel = true;
    for (;;) {
      // Null offsets make the call use and advance both files' own positions, so each round goes
      // on where the last ended, until 0 marks the end of the source.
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
      // The attempt in the kernel may have moved the source's position.
      if (::lseek(source->nativeHandle(), 0, SEEK_SET) != 0) return pathError("seek", from, lastError());
      copied = files::copyData(*source, *target);
    }
  }
  // Closed even after a failed copy, whose error is then the one reported.
  Status closed = target->close();
  if (!copied) return copied.takeError();
  if (!closed) return closed.takeError();
  return cloned;
}

}  // namespace quastel::deltafs
