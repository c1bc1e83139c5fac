// The file-system operations the installation needs beyond std::filesystem,
// one implementation per platform (install_fs_posix.cpp, install_fs_windows.cpp):
// writing extracted files with large unbuffered writes and the entry's
// permission bits, removing a tree that may hold read-only files (Windows
// refuses to delete those, so std::filesystem::remove_all stops at them),
// moving a finished staging folder into place, and the rules for which entry
// names the platform can hold as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

struct zip;

namespace quastel::installfs {

namespace fs = std::filesystem;

// An extracted file open for writing. Closed by close() or the destructor.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = invalid;
  }
  OutputFile& operator=(OutputFile&&) = delete;

  // Creates or truncates `path`. `mode` is the Unix permission bits (used as
  // they are on POSIX, subject to the umask); on Windows only the missing
  // owner-write bit counts, as the read-only attribute.
  static Result<OutputFile> create(const fs::path& path, unsigned mode);
  Status write(const char* data, size_t size);
  Status close();

 private:
  static constexpr intptr_t invalid = -1;
  intptr_t handle_ = invalid;
  fs::path path_;
};

// Creates one folder (its parent must exist); an existing folder is fine.
Status makeDir(const fs::path& path);
// Creates `path` and its missing parents with the permission bits `mode`
// (POSIX; subject to the umask).
Status makeDirs(const fs::path& path, unsigned mode);
// Removes `path` with everything in it; a missing path is fine.
Status removeTree(const fs::path& path);
// Moves the folder `from` to `to`, which must not exist.
Status renameDir(const fs::path& from, const fs::path& to);

// The cores this process may run on (its affinity), at least 1.
unsigned availableCores();

// Opens the archive read-only; on failure returns the libzip error text.
Result<struct zip*> openArchive(const fs::path& archive);

// Whether a name element of an entry (not empty, not "." or "..") can be
// created as it is, without the platform reading it as something else.
bool nameElementAllowed(std::string_view element);
// Whether this platform also separates folders with a backslash.
bool backslashIsSeparator();
// The key under which two entry paths name the same file on this platform
// (case-insensitive on Windows).
std::string pathKey(std::string_view relativeUtf8);

}  // namespace quastel::installfs
