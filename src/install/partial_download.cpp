#include "install/partial_download.h"

#include <string>

#include "core/file.h"
#include "core/format.h"
#include "core/held_files.h"
#include "core/layout.h"
#include "core/paths.h"

namespace quastel::partial {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view fileSuffix = ".zip.partial";
constexpr std::string_view infoSuffix = ".zip.partial.info";

std::string archiveName(std::string_view version, std::string_view year, std::string_view lane) {
  return sformat("%s-%sClient-%s", version, year, lane);
}

// Removes a kept download unless a living run holds it; a lone info file
// goes too.
void removeIfUnheld(const PartialArchive& archive) {
  std::error_code ec;
  if (fs::is_regular_file(files::longPath(archive.file), ec)) {
    Result<files::File> taken = files::holdExclusive(archive.file);
    if (!taken) return;  // held: another run is at it
    (void)files::removeFile(archive.info);
    (void)files::removeFile(archive.file);
    return;
  }
  if (!fs::exists(files::longPath(archive.file), ec)) (void)files::removeFile(archive.info);
}

// Every kept download in the folder (or lone info file) whose archive's
// name ends with `end`.
template <class Visit>
void forEachKept(const fs::path& appDir, std::string_view end, const Visit& visit) {
  const fs::path dir = downloadsDir(appDir);
  Result<std::vector<files::FolderEntry>> entries = files::listFolder(dir);
  if (!entries) return;
  for (const files::FolderEntry& e : *entries) {
    const std::string& name = e.name;
    std::string_view base;
    if (name.ends_with(infoSuffix))
      base = std::string_view(name).substr(0, name.size() - infoSuffix.size());
    else if (name.ends_with(fileSuffix))
      base = std::string_view(name).substr(0, name.size() - fileSuffix.size());
    else
      continue;
    if (!base.ends_with(end)) continue;
    const std::string b(base);
    visit(PartialArchive{dir / fromUtf8(b + std::string(fileSuffix)),
                         dir / fromUtf8(b + std::string(infoSuffix))});
  }
}

// The folder goes once it is empty (a user's file keeps it).
void removeFolderIfEmpty(const fs::path& appDir) {
  std::error_code ec;
  fs::remove(files::longPath(downloadsDir(appDir)), ec);
}

}  // namespace

fs::path downloadsDir(const fs::path& appDir) { return appDir / fromUtf8(layout::downloadsName); }

PartialArchive archiveFor(const fs::path& appDir, std::string_view version, std::string_view year,
                          std::string_view lane) {
  const std::string base = archiveName(version, year, lane);
  const fs::path dir = downloadsDir(appDir);
  return {dir / fromUtf8(base + std::string(fileSuffix)), dir / fromUtf8(base + std::string(infoSuffix))};
}

void removeOthers(const fs::path& appDir, std::string_view year, std::string_view lane,
                  const PartialArchive& keep) {
  const std::string end = sformat("-%sClient-%s", year, lane);
  forEachKept(appDir, end, [&](const PartialArchive& found) {
    if (found.file != keep.file) removeIfUnheld(found);
  });
}

bool anyKept(const fs::path& appDir) {
  bool any = false;
  forEachKept(appDir, "", [&](const PartialArchive&) { any = true; });
  return any;
}

void removeUnheld(const fs::path& appDir) {
  forEachKept(appDir, "", [](const PartialArchive& found) { removeIfUnheld(found); });
  removeFolderIfEmpty(appDir);
}

void keep(const PartialArchive& archive) { heldfiles::release(archive.file); }

void discard(const PartialArchive& archive) {
  // The info file first: a file without it is never continued.
  (void)files::removeFile(archive.info);
  heldfiles::remove(archive.file);
  removeFolderIfEmpty(archive.file.parent_path().parent_path());
}

}  // namespace quastel::partial
