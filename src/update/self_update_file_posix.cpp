// ".new" is held with flock, which the kernel drops when the holder dies, so
// a stale ".new" from a killed run is free again. The lock is taken before
// the file is truncated, and the path is checked to still name the locked
// file: a bootstrapper that opened ".new" just before its holder renamed it
// into place must not truncate the new executable.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/format.h"
#include "core/paths.h"
#include "update/self_update_file.h"

namespace quastel::selfupdate {

namespace {

std::error_code lastErrno() { return {errno, std::generic_category()}; }

class PosixNewFile : public NewFile {
 public:
  PosixNewFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixNewFile() override { ::close(fd_); }
  Status write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t put = ::write(fd_, data.data(), data.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return pathError("write", path_, lastErrno());
      }
      data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }

 private:
  int fd_;
  fs::path path_;
};

}  // namespace

Result<std::unique_ptr<NewFile>> openNewFile(const fs::path& path, const fs::path& exe) {
  // The new file becomes the executable, so it gets executable bits.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) return pathError("open", path, lastErrno());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Error err = pathError("lock", path, lastErrno());
    ::close(fd);
    if (err.is(std::errc::resource_unavailable_try_again) ||
        err.is(std::errc::operation_would_block))
      return inUseError(exe, std::move(err));
    return err;
  }
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    ::close(fd);
    return inUseError(exe, pathError("lock", path, std::make_error_code(std::errc::device_or_resource_busy)));
  }
  if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0755) != 0) {
    Error err = pathError("open", path, lastErrno());
    ::close(fd);
    return err;
  }
  return std::unique_ptr<NewFile>(new PosixNewFile(fd, path));
}

Status renameFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  std::error_code ec = lastErrno();
  return Error(sformat("rename %s %s: %s", from, to, ec.message()), ec);
}

void removeFile(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace quastel::selfupdate
