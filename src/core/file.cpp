// The parts of the file layer that are the same on every system, written on
// the platform halves.
#include "core/file.h"

#include <random>
#include <thread>
#include <vector>

#include "core/paths.h"

namespace quastel::files {

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = invalidHandle;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = invalidHandle;
  }
  return *this;
}

File::~File() { (void)close(); }

Result<File> waitExclusive(const fs::path& path, std::chrono::milliseconds timeout,
                           const HoldOptions& options, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Result<File> held = holdExclusive(path, options);
    if (held || !heldElsewhere(held.error()) || std::chrono::steady_clock::now() >= deadline)
      return held;
    std::this_thread::sleep_for(poll);
  }
}

bool heldElsewhere(const Error& error) {
  return error.is(std::errc::device_or_resource_busy) ||
         error.is(std::errc::resource_unavailable_try_again) ||
         error.is(std::errc::operation_would_block);
}

Status copyData(File& from, File& to) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    Result<size_t> got = from.read(buffer.data(), buffer.size());
    if (!got) return got.takeError();
    if (*got == 0) return {};
    if (Status put = to.write(std::string_view(buffer.data(), *got)); !put) return put;
  }
}

Status copyFile(const fs::path& from, const fs::path& to, const FileOptions& options) {
  Result<File> source = openRead(from);
  if (!source) return source.takeError();
  Result<File> target = createOrTruncate(to, options);
  if (!target) return target.takeError();
  Status copied = copyData(*source, *target);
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

Result<std::string> readWholeFile(const fs::path& path, size_t maxBytes) {
  Result<File> file = openRead(path);
  if (!file) return file.takeError();
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    Result<size_t> got = file->read(buffer, sizeof buffer);
    if (!got) return got.takeError();
    if (*got == 0) return data;
    if (data.size() + *got > maxBytes)
      return pathError("read", path, std::make_error_code(std::errc::file_too_large));
    data.append(buffer, *got);
  }
}

uint32_t randomNumber() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

}  // namespace quastel::files
