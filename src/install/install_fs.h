// What the extraction needs from the platform beyond the core file layer,
// one implementation per platform (install_fs_posix.cpp, install_fs_windows.cpp):
// the libzip source reading an archive file, the cores there are to extract
// with, and the rules for which entry names the platform can hold as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

struct zip;
struct zip_error;
struct zip_source;

namespace quastel::installfs {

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

// Whether a name element of an entry (not empty, not "." or "..") can be
// created as it is, without the platform reading it as something else.
bool nameElementAllowed(std::string_view element);
// Whether this platform also separates folders with a backslash.
bool backslashIsSeparator();
// The key under which two entry paths name the same file on this platform
// (case-insensitive on Windows).
std::string pathKey(std::string_view relativeUtf8);

}  // namespace quastel::installfs
