// The parts of the file layer that are the same on every system, written on
// the platform halves.
#include "core/file.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"

namespace quastel::files {

File::File(File&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), durable_(other.durable_),
      unflushed_(other.unflushed_) {
  // Leaves the handle with one owner, so the moved-from object's destructor cannot close it under
  // the new one.
  other.handle_ = invalidHandle;
}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the handle and then keep the closed one.
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    durable_ = other.durable_;
    unflushed_ = other.unflushed_;
    other.handle_ = invalidHandle;
  }
  return *this;
}

// A destructor cannot report a failed close. Code that cares calls close() itself first, as
// writeWholeFile does.
File::~File() { (void)close(); }

Result<File> waitExclusive(const fs::path& path, std::chrono::milliseconds timeout,
                           const HoldOptions& options, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Result<File> held = holdExclusive(path, options);
    // The deadline is checked after the attempt, so even a zero timeout tries once. An error other
    // than a hold elsewhere returns at once. The last sleep is not shortened: with a timeout of
    // 100 ms and a poll of 30 ms, the final try comes at about 120 ms.
    if (held || !heldElsewhere(held.error()) || std::chrono::steady_clock::now() >= deadline)
      return held;
    std::this_thread::sleep_for(poll);
  }
}

namespace {

// Atomic, so it can be changed while other threads wait; a wait already under way keeps the limit
// it read at its start.
std::atomic<int64_t> holdWaitMs{30'000};

// Guards renameRefusal, both when it is replaced and while it is being called.
std::mutex refusalLock;
testing::RenameRefusal renameRefusal;

// The error of an operation that waited in vain, with who holds the path.
Error withHolders(Error error, const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  // One program may hold several of the paths, or be reported more than once; it is named a single
  // time.
  for (const fs::path& p : paths)
    for (std::string& name : holdersOf(p))
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  if (names.empty()) return error;
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  // The new error keeps the outer code, so checks for that code still work, but it does not wrap
  // the old error's causes.
  return Error(sformat("%s (held open by %s)", error.message(), joined), error.code());
}

// Runs `op` until it succeeds, fails for a reason no wait can cure, or the
// hold has lasted holdWaitLimit(): pauses of 10 ms doubling up to 1 s, so a
// scanner's glance costs little and a long hold few tries.
template <class Op>
Status waitingOutHolds(const Op& op, const std::vector<fs::path>& paths,
                       bool (*heldUp)(const Error&) = heldByAnotherProcess) {
  const auto limit = holdWaitLimit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(10);
  bool said = false;
  for (;;) {
    Status done = op();
    if (done || !heldUp(done.error())) return done;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      log::filef("Gave up waiting: %s\n", done.error().message());
      return withHolders(done.takeError(), paths);
    }
    if (!said) {
      log::filef("Waiting up to %d ms for another program to let go: %s\n",
                 static_cast<int64_t>(limit.count()), done.error().message());
      said = true;
    }
    // The pause is cut to the time left, so the last try falls at the deadline. With a limit of
    // 100 ms the pauses are 10, 20 and 40 ms, then 30 instead of 80.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace

std::chrono::milliseconds holdWaitLimit() { return std::chrono::milliseconds(holdWaitMs.load()); }

std::chrono::milliseconds setHoldWaitLimit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(holdWaitMs.exchange(limit.count()));
}

Status renameWaiting(const fs::path& from, const fs::path& to, bool replace) {
  // Either end of the rename may be the one held, so holders are looked up for both.
  return waitingOutHolds([&] { return rename(from, to, replace); }, {from, to});
}

Status removeTreeWaiting(const fs::path& path) {
  // Each try calls removeTree afresh on the whole path. Removals judge errors with removalHeldUp
  // instead of the default test.
  return waitingOutHolds([&] { return removeTree(path); }, {path}, removalHeldUp);
}

Status removeFileWaiting(const fs::path& path) {
  return waitingOutHolds([&] { return removeFile(path); }, {path}, removalHeldUp);
}

namespace {
std::atomic<bool> durableSyncsSkipped{false};
}  // namespace

namespace testing {
void setRenameRefusal(RenameRefusal refusal) {
  std::lock_guard lock(refusalLock);
  renameRefusal = std::move(refusal);
}

void skipDurableSyncsForFuzzing() { durableSyncsSkipped = true; }
}  // namespace testing

// The platform halves' opens ask this of FileOptions::durable.
bool durableWanted(const FileOptions& options) { return options.durable && !durableSyncsSkipped; }

// The platform halves' rename asks this first.
std::error_code refusedRename(const fs::path& from, const fs::path& to) {
  // The refusal runs with the lock held, so it must not call setRenameRefusal() or rename files
  // itself through this layer: std::mutex is not recursive.
  std::lock_guard lock(refusalLock);
  return renameRefusal ? renameRefusal(from, to) : std::error_code();
}

bool heldElsewhere(const Error& error) {
  // The codes by which a lock held by someone else may be reported; is() also finds them in
  // wrapped errors.
  return error.is(std::errc::device_or_resource_busy) ||
         error.is(std::errc::resource_unavailable_try_again) ||
         error.is(std::errc::operation_would_block);
}

Status copyData(File& from, File& to) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    Result<size_t> got = from.read(buffer.data(), buffer.size());
    if (!got) return got.takeError();
    // A read of zero bytes marks the end of the file.
    if (*got == 0) return {};
    if (Status put = to.write(std::string_view(buffer.data(), *got)); !put) return put;
  }
}

Status copyFile(const fs::path& from, const fs::path& to, const FileOptions& options) {
  // The source is opened first, so a missing or unreadable one leaves the target untouched.
  Result<File> source = openRead(from);
  if (!source) return source.takeError();
  Result<File> target = createOrTruncate(to, options);
  if (!target) return target.takeError();
  Status copied = copyData(*source, *target);
  // The target is closed even after a failed copy. The copy's error is reported first, and a close
  // error only when the copy succeeded, since closing can reveal a late write failure.
  Status closed = target->close();
  if (!copied) return copied;
  return closed;
}

Status writeWholeFile(const fs::path& path, std::string_view data, const FileOptions& options) {
  Result<File> file = createOrTruncate(path, options);
  if (!file) return file.takeError();
  Status written = file->write(data);
  Status closed = file->close();
  if (!written) return written;
  return closed;
}

Status writeWholeFileDurably(const fs::path& path, std::string_view data, const FileOptions& options) {
  Result<File> file = createOrTruncate(path, options);
  if (!file) return file.takeError();
  Status written = file->write(data);
  // The data is synced before the folder, so the folder is not flushed for contents that failed to
  // reach the disk. A failed write skips both syncs, yet the file is still closed.
  if (written) written = file->sync();
  Status closed = file->close();
  if (!written) return written;
  if (!closed) return closed;
  return syncFolder(path.parent_path());
}

Result<std::string> readWholeFile(const fs::path& path, size_t maxBytes) {
  Result<File> file = openRead(path);
  if (!file) return file.takeError();
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    Result<size_t> got = file->read(buffer, sizeof buffer);
    if (!got) return got.takeError();
    if (*got == 0) return data;
    // Checked before appending, so the string never grows past the limit. A file of exactly
    // maxBytes is accepted; one byte more is an error, not a shortened result.
    if (data.size() + *got > maxBytes)
      return pathError("read", path, std::make_error_code(std::errc::file_too_large));
    data.append(buffer, *got);
  }
}

uint32_t randomNumber() {
  // Each thread seeds its own generator on first use, so calls need no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

}  // namespace quastel::files
