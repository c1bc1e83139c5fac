#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// How many syncs of a tree run side by side.
constexpr unsigned syncThreads = 8;

// The syncers: closed durable files are synced (fdatasync) and closed by
// many threads of their own, side by side, so the syncs share the disk's
// writes and flushes (and a journal's commits) and run while the download and
// the extraction go on. At most `mostPending` files wait (each holds a
// descriptor); a closing writer waits for room beyond that. The threads go
// when idle; the object lives as long as the process.
class Syncers {
 public:
  void add(int fd, fs::path path) {
    std::unique_lock lock(m_);
    if (threads_ < count) start();
    room_.wait(lock, [&] { return queue_.size() < mostPending || threads_ == 0; });
    if (threads_ == 0) {  // no thread to be had: synced here
      Status done = finish(fd, path);
      if (!done && !failure_) failure_ = done.takeError();
      return;
    }
    queue_.push_back({fd, std::move(path), std::chrono::steady_clock::now()});
    if (queue_.size() >= batch) {
      open_ = true;
      work_.notify_all();
    } else {
      work_.notify_one();
    }
  }

  // Waits until every file handed over so far is synced and closed; the
  // first failure since the last call.
  Status drain() {
    std::unique_lock lock(m_);
    open_ = true;
    work_.notify_all();
    idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    Status out;
    if (failure_) out = std::exchange(failure_, std::nullopt).value();
    return out;
  }

 private:
  static constexpr size_t mostPending = 256;
  // Many syncs side by side share the disk's work: on a file system without
  // a journal every fdatasync writes the file's inode block and flushes the
  // disk's cache, and the block layer folds the flushes (and the writes of
  // one inode block) that wait at the same time into one. Measured with the
  // block layer's trace on one 3,300-file install: 4 threads issued 2,260
  // cache flushes and 2,970 synchronous inode writes, 64 threads 430 and
  // 1,450, and the install benchmark's core path on 2 cores took 0.92 s
  // instead of 1.02. The threads sleep in the kernel meanwhile, and go when
  // they have been idle for idleExit.
  static constexpr unsigned count = 64;
  static constexpr std::chrono::seconds idleExit{10};
  // Files are synced in batches: syncs side by side share one journal
  // commit, where one file at a time would each commit on its own (measured:
  // the rate-limited download slower by a tenth on 2 cores). A batch goes
  // when it is this large, when its first file has waited batchWait, or when
  // someone drains.
  static constexpr size_t batch = 64;
  static constexpr std::chrono::milliseconds batchWait{100};

  struct Pending {
    int fd;
    fs::path path;
    std::chrono::steady_clock::time_point since;
  };

  void start() {
    while (threads_ < count) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      if (!work_.wait_for(lock, idleExit, [&] { return !queue_.empty(); })) {
        --threads_;  // the next durable close starts it again
        return;
      }
      if (!open_) {
        if (!work_.wait_until(lock, queue_.front().since + batchWait,
                              [&] { return open_ || queue_.empty(); }))
          open_ = true;  // waited long enough: the batch goes as it is
        if (queue_.empty()) continue;
        work_.notify_all();
      }
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      if (queue_.empty()) open_ = false;
      ++busy_;
      room_.notify_one();
      lock.unlock();
      Status done = finish(p.fd, p.path);
      lock.lock();
      if (!done && !failure_) failure_ = done.takeError();
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
  }

  static Status finish(int fd, const fs::path& path) {
    int synced = ::fdatasync(fd);
    std::error_code ec = lastErrno();
    int closed = ::close(fd);
    if (synced != 0) return pathError("sync", path, ec);
    if (closed != 0) return pathError("close", path, lastErrno());
    return {};
  }

  std::mutex m_;
  std::condition_variable work_, room_, idle_;
  std::deque<Pending> queue_;
  unsigned threads_ = 0, busy_ = 0;
  bool open_ = false;  // a batch is being taken
  std::optional<Error> failure_;
};

Syncers& syncers() {
  static Syncers* s = new Syncers;  // never destroyed: its threads outlive main
  return *s;
}

void syncLater(int fd, fs::path path) { syncers().add(fd, std::move(path)); }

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
  if (durable_) {
    // The write-back starts now, and the syncers wait for it and close the
    // file while the writers go on (a sync here, in the writer, made the
    // extraction three times slower); syncTree() waits for what is left.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    syncLater(fd, std::move(path_));
    return {};
  }
  if (::close(fd) != 0) return pathError("close", path_, lastErrno());
  return {};
}

Result<File> createNew(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                       const FileOptions& options) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / fromUtf8(sformat("%s%d%s", prefix, randomNumber(), suffix));
    // O_EXCL also refuses a link of that name, wherever it points.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | cloexec(options.inheritable),
                    static_cast<mode_t>(options.mode));
    if (fd < 0) {
      std::error_code ec = lastErrno();
      if (ec == std::errc::file_exists && attempt < 10000) continue;
      return pathError("create", dir / fromUtf8(sformat("%s*%s", prefix, suffix)), ec);
    }
    if (options.setMode) ::fchmod(fd, static_cast<mode_t>(options.mode));
    return File(fd, std::move(path));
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

Status removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return pathError("remove", path, lastErrno());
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

namespace {

// fdatasync (or fsync, for a folder) of one path opened for reading.
Status syncPath(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return pathError("open", path, lastErrno());
  int synced = folder ? ::fsync(fd) : ::fdatasync(fd);
  std::error_code ec = lastErrno();
  ::close(fd);
  if (synced != 0) return pathError("sync", path, ec);
  return {};
}

// Syncs every path on up to `threads` threads; the first error.
Status syncAll(const std::vector<std::pair<fs::path, bool>>& paths, unsigned threads) {
  std::atomic<size_t> next{0};
  std::mutex errorLock;
  Status first;
  auto work = [&] {
    for (size_t i; (i = next++) < paths.size();) {
      Status s = syncPath(paths[i].first, paths[i].second);
      std::lock_guard lock(errorLock);
      if (!s && first) first = std::move(s);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < paths.size(); ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the ones running share the work
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  return first;
}

}  // namespace

// The durable files were synced by the syncers, most of them while the
// download went on; what is left is waited for, and then every folder of
// the tree is synced, side by side, so they share the journal's commits.
// Only the tree is waited for: syncfs would wait for everything on the file
// system too, the downloaded archive beside it and other programs' files,
// and measured slower on the rate-limited line.
Status syncTree(const fs::path& folder) {
  Status files = syncers().drain();
  std::vector<std::pair<fs::path, bool>> folders{{folder, true}};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (fs::is_directory(it->symlink_status(typeEc))) folders.emplace_back(it->path(), true);
  }
  if (!files) return files;
  if (ec) return pathError("sync", folder, ec);
  return syncAll(folders, syncThreads);
}

bool heldByAnotherProcess(const Error&) { return false; }

std::vector<std::string> holdersOf(const fs::path&) { return {}; }

std::string systemPath(const fs::path& path) { return path.native(); }

}  // namespace quastel::files
