// The platform half of the self-update: the exclusively held ".new" file and
// the renames and removals around it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace quastel::selfupdate {

class NewFile {
 public:
  virtual ~NewFile() = default;  // closes (and so releases) the file
  virtual Status write(std::string_view data) = 0;
};

// Opens `path` for reading and writing, created when absent and truncated
// when present, and holds it so that no other bootstrapper can open it until
// the returned object is gone. When another one holds it, the error says so
// and the file is left untouched.
Result<std::unique_ptr<NewFile>> openNewFile(const std::filesystem::path& path,
                                             const std::filesystem::path& exe);

// Renames, replacing what is at `to`. The error reads "rename <from> <to>: ...".
Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; failures are ignored.
void removeFile(const std::filesystem::path& path);

Error inUseError(const std::filesystem::path& exe, Error cause);

}  // namespace quastel::selfupdate
