/*
 * Wraps the POSIX calls that write files, make, remove and rename folders, count usable cores and
 * open archives, turning failures into errors that carry the path. An OutputFile holds one
 * descriptor from create through its writes to close, and its destructor closes whatever is still
 * open. Only an explicit close reports a close error.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include "core/format.h"
#include "core/paths.h"
#include "install/install_fs.h"

namespace quastel::installfs {

namespace {

// Call this right after the failing call, as later ones may overwrite errno.
std::error_code lastErrno() { return std::error_code(errno, std::generic_category()); }

}  // namespace

OutputFile::~OutputFile() {
  if (handle_ != invalid) ::close(static_cast<int>(handle_));
}

// The mask drops setuid, setgid and sticky bits; an existing file is truncated and keeps its mode.
Result<OutputFile> OutputFile::create(const fs::path& path, unsigned mode) {
  // O_NOFOLLOW: a link already lying in the target is not written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode & 0777));
  if (fd < 0) return pathError("open", path, lastErrno());
  OutputFile f;
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

Status OutputFile::write(const char* data, size_t size) {
  // A write may be partial: if 4 of 10 bytes go out, the next pass sends 6 from data + 4.
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, lastErrno());
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status OutputFile::close() {
  int fd = static_cast<int>(handle_);
  // Cleared first so that the destructor cannot close the descriptor again, even when this close
  // fails.
  handle_ = invalid;
  if (::close(fd) != 0) return pathError("close", path_, lastErrno());
  return {};
}

Status makeDir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Saved before stat, which can replace errno.
  std::error_code ec = lastErrno();
  struct stat st;
  if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return pathError("mkdir", path, ec);
}

Status makeDirs(const fs::path& path, unsigned mode) {
  fs::path partial;
  for (const auto& element : path) {
    partial /= element;
    // For "/a/b/" this skips the root and the empty last element, leaving mkdir of "/a", then
    // "/a/b".
    if (element == partial.root_path() || element.empty()) continue;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    std::error_code ec = lastErrno();
    struct stat st;
    if (errno == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return pathError("mkdir", path, ec);
  }
  return {};
}

Status removeTree(const fs::path& path) {
  std::error_code ec;
  // A path that does not exist is no error here.
  fs::remove_all(path, ec);
  if (ec) return pathError("remove", path, ec);
  return {};
}

Status renameDir(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error(sformat("rename %s %s: %s", from, to, lastErrno().message()), lastErrno());
  return {};
}

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Fallback for when the affinity call fails, for instance because the kernel's mask is larger
  // than cpu_set_t.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

Result<zip_t*> openArchive(const fs::path& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_file_create(archive.c_str(), 0, -1, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    Error e(sformat("open %s: %s", archive, zip_error_strerror(&error)));
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  return za;
}

bool nameElementAllowed(std::string_view) { return true; }
// A backslash is an ordinary name character here, so "a\b" is one element.
bool backslashIsSeparator() { return false; }
std::string pathKey(std::string_view relativeUtf8) { return std::string(relativeUtf8); }

}  // namespace quastel::installfs
