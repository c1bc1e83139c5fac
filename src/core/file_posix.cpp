#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"


namespace quastel::files {

namespace {

std::error_code lastErrno() { return {errno, std::generic_category()}; }

Error renameError(const fs::path& from, const fs::path& to, std::error_code ec) {
  return Error(sformat("rename %s %s: %s", from, to, ec.message()), ec);
}

int cloexec(bool inheritable) { return inheritable ? 0 : O_CLOEXEC; }

// Bytes written to durable files so far, by every thread.
std::atomic<uint64_t> durableWritten{0};

// Tests: what the data syncs of durable files fail with (0: nothing), and
// whether syncfs is taken as one that reports no write-back errors.
std::atomic<int> failingDataSync{0};
std::atomic<bool> syncfsWithoutErrors{false};

// The data sync of a durable file.
int dataSync(int fd) {
  if (int code = failingDataSync.load(std::memory_order_relaxed)) {
    errno = code;
    return -1;
  }
  return ::fdatasync(fd);
}

// Whether syncfs reports the write-back errors of the file system's files:
// Linux 5.8 and later. Before, it reports none, so each durable file is
// synced on its own instead.
bool syncfsReportsErrors() {
  static const bool reports = [] {
    struct utsname u;
    unsigned major = 0, minor = 0;
    return ::uname(&u) == 0 && std::sscanf(u.release, "%u.%u", &major, &minor) == 2 &&
           (major > 5 || (major == 5 && minor >= 8));
  }();
  return reports && !syncfsWithoutErrors.load(std::memory_order_relaxed);
}

// Early flushes. A durable file's write-back starts while it is written, but
// the disk may keep what it was sent in a cache of its own until it is told
// to flush; the flush at the end then waits for all of it (the benchmark's
// 320 MB client: a syncfs of 0.34 s after the download, with 7 MB left to
// write). So while the files are written a thread of its own keeps one flush
// going: once flushEvery more bytes have been written, the next durable file
// closed is fdatasync'ed there (its inode and folder are written, and the
// disk persists everything it holds so far), and syncDurable() is left with the
// last of it. A flush that fails is kept and reported by the next
// syncDurable(): a write-back error of the file is the flush's to tell.
class Flusher {
 public:
  // Takes `fd`, a durable file its writer is done with, when a flush is due
  // and none waits to start; otherwise the caller closes it.
  bool take(int fd, const fs::path& path) {
    std::lock_guard lock(m_);
    const uint64_t written = durableWritten.load(std::memory_order_relaxed);
    if (next_ >= 0 || written - mark_ < flushEvery) return false;
    if (!running_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      running_ = true;
    }
    next_ = fd;
    nextPath_ = path;
    mark_ = written;
    wake_.notify_one();
    return true;
  }

  // Waits for the flush asked for or under way; then the first flush that
  // failed since the last call, if any.
  std::optional<Error> settle() {
    std::unique_lock lock(m_);
    idle_.wait(lock, [&] { return next_ < 0 && !busy_; });
    return std::exchange(failed_, std::nullopt);
  }

 private:
  // Measured on the install benchmark (2 cores, 60 MB/s): a flush every
  // 16 MiB left syncfs 17-38 ms of work after the download, every 4 MiB
  // 9-22 ms.
  static constexpr uint64_t flushEvery = uint64_t{4} << 20;

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return next_ >= 0; });
      const int fd = std::exchange(next_, -1);
      const fs::path path = std::exchange(nextPath_, {});
      busy_ = true;
      lock.unlock();
      const bool synced = dataSync(fd) == 0;
      const std::error_code ec = lastErrno();
      ::close(fd);
      lock.lock();
      if (!synced && !failed_) failed_ = pathError("sync", path, ec);
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  int next_ = -1;  // the file to flush next
  fs::path nextPath_;
  bool busy_ = false;  // a flush is under way
  std::optional<Error> failed_;  // the first flush that failed, until settle()
  uint64_t mark_ = 0;  // durableWritten when the last flush was asked for
  bool running_ = false;
};

Flusher& flusher() {
  static Flusher* f = new Flusher;  // never destroyed: its thread outlives main
  return *f;
}

}  // namespace

std::error_code refusedRename(const fs::path& from, const fs::path& to);
bool durableWanted(const FileOptions& options);

Status File::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(handle_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, lastErrno());
    }
    data.remove_prefix(static_cast<size_t>(put));
    if (durable_) {
      // A large file starts on its way to the disk while it is written.
      unflushed_ += static_cast<uint64_t>(put);
      durableWritten.fetch_add(static_cast<uint64_t>(put), std::memory_order_relaxed);
      if (unflushed_ >= durableWriteBack) {
        (void)::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unflushed_ = 0;
      }
    }
  }
  return {};
}

Result<size_t> File::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::read(handle_, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return pathError("read", path_, lastErrno());
  }
}

Result<size_t> File::readAt(uint64_t offset, char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::pread(handle_, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return pathError("read", path_, lastErrno());
  }
}

Status File::truncate() {
  if (::ftruncate(handle_, 0) != 0 || ::lseek(handle_, 0, SEEK_SET) != 0)
    return pathError("truncate", path_, lastErrno());
  return {};
}

Status File::sync() {
  if (::fsync(handle_) != 0) return pathError("sync", path_, lastErrno());
  return {};
}

Status File::close() {
  if (handle_ == invalidHandle) return {};
  int fd = handle_;
  handle_ = invalidHandle;
  if (durable_ && !syncfsReportsErrors()) {
    // syncfs would not tell of this file's write-back errors: it is synced
    // here, on its own.
    const bool synced = dataSync(fd) == 0;
    const std::error_code ec = lastErrno();
    ::close(fd);
    if (!synced) return pathError("sync", path_, ec);
    return {};
  }
  if (durable_) {
    // The write-back starts now and goes on while the writers do; syncDurable()
    // waits for it (a sync here, in the writer, made the extraction three
    // times slower).
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (flusher().take(fd, path_)) return {};
  }
  if (::close(fd) != 0) return pathError("close", path_, lastErrno());
  return {};
}

Result<File> createExclusive(const fs::path& path, const FileOptions& options) {
  // O_EXCL also refuses a link of that name, wherever it points.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | cloexec(options.inheritable),
                  static_cast<mode_t>(options.mode));
  if (fd < 0) return pathError("create", path, lastErrno());
  if (options.setMode) ::fchmod(fd, static_cast<mode_t>(options.mode));
  return File(fd, path);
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
  int fd = ::open(path.c_str(),
                  O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | cloexec(options.inheritable),
                  static_cast<mode_t>(options.mode));
  if (fd < 0) return pathError("open", path, lastErrno());
  // An older file of that name may have lost its bits.
  if (options.setMode) ::fchmod(fd, static_cast<mode_t>(options.mode));
  return File(fd, path, durableWanted(options));
}

Result<File> openAppend(const fs::path& path, const FileOptions& options) {
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | cloexec(options.inheritable),
                  static_cast<mode_t>(options.mode));
  if (fd < 0) return pathError("open", path, lastErrno());
  return File(fd, path);
}

Result<File> openRead(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, lastErrno());
  return File(fd, path);
}

// The lock is taken before anything is changed, and the path is checked to
// still name the locked file: whoever opened the path just before its holder
// renamed or removed it has locked a file nobody will look at again.
Result<File> holdExclusive(const fs::path& path, const HoldOptions& options) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(options.mode));
  if (fd < 0) return pathError("open", path, lastErrno());
  File file(fd, path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return pathError("lock", path, lastErrno());
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return pathError("lock", path, std::make_error_code(std::errc::device_or_resource_busy));
  if (options.truncate) {
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, static_cast<mode_t>(options.mode)) != 0)
      return pathError("open", path, lastErrno());
  }
  return file;
}

Status makeDirs(const fs::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  std::error_code ec = lastErrno();
  if (ec == std::errc::file_exists) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ec);
  }
  fs::path parent = path.parent_path();
  if (ec != std::errc::no_such_file_or_directory || parent.empty() || parent == path)
    return pathError("mkdir", path, ec);
  if (Status made = makeDirs(parent, mode); !made) return made;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  ec = lastErrno();
  struct stat st;
  if (ec == std::errc::file_exists && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return {};
  return pathError("mkdir", path, ec);
}

Status removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return pathError("remove", path, ec);
  return {};
}

Result<EntryStatus> entryStatus(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryStatus{};
    return pathError("stat", path, lastErrno());
  }
  EntryStatus out;
  out.kind = S_ISREG(st.st_mode)   ? EntryStatus::file
             : S_ISDIR(st.st_mode) ? EntryStatus::folder
             : S_ISLNK(st.st_mode) ? EntryStatus::link
                                   : EntryStatus::other;
  out.size = static_cast<uint64_t>(st.st_size);
  out.time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  return out;
}

Status removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return pathError("remove", path, lastErrno());
}

Result<uint64_t> freeSpace(const fs::path& folder) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return pathError("statvfs", folder, lastErrno());
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

Status rename(const fs::path& from, const fs::path& to, bool replace) {
  if (std::error_code refused = refusedRename(from, to)) return renameError(from, to, refused);
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return renameError(from, to, lastErrno());
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  std::error_code ec = lastErrno();
  // A file system without the flag: the check and the rename are two steps.
  if (ec == std::errc::invalid_argument) {
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return renameError(from, to, std::make_error_code(std::errc::file_exists));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    ec = lastErrno();
  }
  return renameError(from, to, ec);
}

Status syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", folder, lastErrno());
  int synced = ::fsync(fd);
  std::error_code ec = lastErrno();
  ::close(fd);
  if (synced != 0) return pathError("sync", folder, ec);
  return {};
}

// One syncfs of the file system that holds `place`: every durable file's
// write-back started as it was written and the flusher kept the disk's cache
// from filling, so what is left is the last of the data, the file system's
// own blocks (inodes, folders, bitmaps) and one flush. A sync per file costs
// far more where the file system has no journal to share: each writes its
// inode and its folder's at once and flushes the disk's cache (the
// benchmark's 3,000 files: 430-2,260 flushes even with 64 syncs side by
// side, and its install on 2 cores 0.85 s instead of 0.68). It writes
// whatever else waits on that file system too, so the install removes its
// downloaded archive first. A write-back error anywhere on the file system
// that nobody has been told of is reported by it, the durable files' among
// them (the kernel keeps such an error for the next opener that syncs), and
// so is one an early flush found first. Before Linux 5.8 syncfs reports no
// errors: each durable file was synced at its close instead.
Status syncDurable(const fs::path& place) {
  int fd = ::open(place.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("sync", place, lastErrno());
  std::optional<Error> flushed = flusher().settle();
  int synced = ::syncfs(fd);
  std::error_code ec = lastErrno();
  ::close(fd);
  if (synced != 0) return pathError("sync", place, ec);
  if (flushed) return *flushed;
  return {};
}

namespace testing {
void setDurableSyncFailure(std::errc code) { failingDataSync = static_cast<int>(code); }
void setSyncfsWithoutErrors(bool without) { syncfsWithoutErrors = without; }
}  // namespace testing

bool heldByAnotherProcess(const Error&) { return false; }
bool removalHeldUp(const Error&) { return false; }

Result<std::vector<FolderEntry>> listFolder(const fs::path& dir) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    const fs::file_status st = it->symlink_status(typeEc);
    FolderEntry e{toUtf8(it->path().filename()), st.type() == fs::file_type::directory,
                  st.type() == fs::file_type::symlink, 0};
    if (st.type() == fs::file_type::regular) e.size = it->file_size(typeEc);
    out.push_back(std::move(e));
  }
  if (ec) return pathError("list", dir, ec);
  return out;
}

std::vector<std::string> holdersOf(const fs::path&) { return {}; }

std::string systemPath(const fs::path& path) { return path.native(); }

}  // namespace quastel::files
