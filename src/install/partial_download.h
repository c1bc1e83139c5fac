// Client archives kept between runs: a download that broke off stays in the
// app directory, so the next run that installs the same version continues it
// (net/setup_server.h, downloadClientZip) instead of starting from nothing.
//   <appDir>/Downloads/<version>-<year>Client-<lane>.zip.partial       the bytes so far
//   <appDir>/Downloads/<version>-<year>Client-<lane>.zip.partial.info  the reply they came from
// Each is named like the archive on the server, so a year's files are known
// by their name's end and the version by what stands before it. At most one
// is kept per client year: the installation of a year removes the others of
// that year first, and its own once the client is in place (or once its
// extraction or signature check failed, so the next run starts afresh). A
// run holds the file it downloads (core/held_files) from its first byte
// until it is done with it, and none of these clean-ups takes a held one.
// Every change to them is made under the install lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "net/setup_server.h"

namespace quastel::partial {

std::filesystem::path downloadsDir(const std::filesystem::path& appDir);
PartialArchive archiveFor(const std::filesystem::path& appDir, std::string_view version,
                          std::string_view year, std::string_view lane);

// Removes the kept downloads of `year` that no run holds, but `keep`.
void removeOthers(const std::filesystem::path& appDir, std::string_view year, std::string_view lane,
                  const PartialArchive& keep);
// Whether any kept download (or a lone info file) lies in the folder.
bool anyKept(const std::filesystem::path& appDir);
// Removes every kept download that no run holds: they are of no use once
// every client is installed.
void removeUnheld(const std::filesystem::path& appDir);

// Done with an archive this run downloaded: kept for the next run (its hold
// ends, the files stay), or removed (with its info file).
void keep(const PartialArchive& archive);
void discard(const PartialArchive& archive);

}  // namespace quastel::partial
