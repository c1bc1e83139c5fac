// The install manifest: a small file beside each client folder
// ("Client2016.manifest" in the version folder) that records every file the
// installation wrote into it: its path, the size and CRC-32 the archive's
// directory gave it, and the size and modification time the file had once
// written. A later update reads it to know, without reading the files, which
// of them still hold what the archive held: a file whose size or time no
// longer matches was changed since and counts as unknown.
//
// The manifest is written after the client's files are on the disk and
// before the client folder is put in place, and reaches the disk itself
// first. It is text, versioned by its first line; a manifest that does not
// read back exactly (damaged, another version, larger than maxManifestBytes)
// reads as none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "zip/unzip.h"

namespace quastel {

inline constexpr uint64_t maxManifestBytes = uint64_t{64} << 20;

struct ManifestEntry {
  uint64_t size = 0;  // as the archive recorded it
  uint32_t crc = 0;
  uint64_t fileSize = 0;  // the written file's, as it was then
  int64_t fileTime = 0;   // its modification time (files::fileTime)
};
// By path under the client folder ("/"-separated).
using InstallManifest = std::unordered_map<std::string, ManifestEntry>;

std::filesystem::path manifestPath(const std::filesystem::path& appDir, std::string_view version,
                                   std::string_view year);

// Writes the manifest of `clientFolder` (the staging folder, complete) at
// `path`, reading each written file's size and time, as a durable file: the
// syncDurable() that puts the folder on the disk puts it there too. On
// failure no manifest is left. `elsewhere` names, by relative path, files
// of the client that are not in the folder yet and where they are now (a
// delta update moves the old version's files in last; a rename keeps a
// file's size and time).
Status writeManifest(const std::filesystem::path& path, const std::filesystem::path& clientFolder,
                     const WrittenEntries& written,
                     const std::map<std::string, std::filesystem::path>& elsewhere = {});
// writeManifest, a failure only logged: without its manifest a client is
// complete all the same, and its next update downloads whole.
void recordManifest(const std::filesystem::path& path, const std::filesystem::path& clientFolder,
                    const WrittenEntries& written,
                    const std::map<std::string, std::filesystem::path>& elsewhere = {});
// The manifest at `path`; an error when there is none or it does not read.
Result<InstallManifest> readManifest(const std::filesystem::path& path);

}  // namespace quastel
