// What the extraction needs from the platform beyond the core file layer,
// one implementation per platform (zip_fs_posix.cpp, zip_fs_windows.cpp):
// the libzip source reading an archive file, the cores there are to extract
// with, the free space, and the rules for which entry names the platform can hold as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct zip;
struct zip_error;
struct zip_source;

namespace quastel::zipfs {

namespace fs = std::filesystem;

// Opens an archive read-only from `source`, which the archive then owns (it
// is freed here on failure); `archive` names it in the error, which reads
// "open <archive>: <libzip's reason>".
Result<struct zip*> openArchive(struct zip_source* source, const fs::path& archive);
// The same for the archive file `archive`, read through fileSource.
Result<struct zip*> openArchive(const fs::path& archive);
// libzip's source of the archive file (the platform's own file source), or
// null with `error` set.
struct zip_source* fileSource(const fs::path& archive, struct zip_error* error);

// The cores this process may run on (its affinity), at least 1.
unsigned availableCores();

// files::freeSpace(folder), unless a test replaced the answer.
Result<uint64_t> freeSpace(const fs::path& folder);

namespace testing {
// Replaces freeSpace()'s answer for the tests of a full disk (empty: the
// file system's again).
void setFreeSpace(std::function<Result<uint64_t>(const fs::path&)> answer);
}  // namespace testing

// Whether a name element of an entry (not empty, not "." or "..") can be
// created as it is, without the platform reading it as something else.
bool nameElementAllowed(std::string_view element);
// Whether this platform also separates folders with a backslash.
bool backslashIsSeparator();
// The key under which two entry paths name the same file on this platform
// (case-insensitive on Windows).
std::string pathKey(std::string_view relativeUtf8);

// Whether this platform's file systems give long names a short 8.3 alias
// (NAME~N.EXT), so that such an element and a long name beside it can be
// one file.
bool shortNamesAlias();
// The parts of an element of the form NAME~N.EXT (or the hashed form Windows
// takes after a few: two characters and four hex digits before the ~), as
// the long names it can alias must begin: the upper-case NAME (without the
// hash) and EXT. Nothing for any other element.
struct ShortNameForm {
  std::string prefix, ext;
};
std::optional<ShortNameForm> shortNameForm(std::string_view element);
// For a long element that gets a short alias (one that is not a plain 8.3
// name), the upper-case base and extension its alias is made from (the
// characters 8.3 names cannot hold removed or made "_"); nothing for a plain
// 8.3 name, which keeps its own.
std::optional<ShortNameForm> aliasBasis(std::string_view element);
// Whether a short name's prefix ends in the four hex digits of the hashed
// form (its first one or two characters are then all that is left of the
// long name).
bool hashedShortPrefix(std::string_view prefix);

}  // namespace quastel::zipfs
