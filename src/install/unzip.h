// Extraction of a client archive (a ZIP file) into a folder.
//
// Every entry name is checked before anything is written: a name that would
// land outside the target folder ("../", an absolute or drive-qualified path,
// a backslash on Windows, a name Windows would reinterpret such as "CON" or a
// trailing dot) fails the whole extraction with nothing written. Symbolic-link
// entries are written as plain files holding the link text, never as links.
//
// The files are then written in parallel: one libzip handle per worker on the
// same archive, the largest entries first, so a big entry is never left to
// the end while the other cores idle. Every entry's CRC is checked at the end
// of its data and a mismatch fails the extraction.
//
// On failure the files written so far stay in the target; the installation
// extracts into a staging folder and throws that away instead.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace quastel {

Status unzipToDir(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace quastel
