#include "core/held_files.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "core/file.h"
#include "core/layout.h"
#include "core/paths.h"

namespace quastel::heldfiles {

namespace fs = std::filesystem;

// held_files_posix.cpp / held_files_windows.cpp.
Result<files::File> holdOwn(const fs::path& path);

namespace {

std::mutex mu;
// Held, but left in place at the end of the process.
std::map<fs::path, files::File>& keptFiles() {
  static auto* kept = new std::map<fs::path, files::File>;  // never destroyed: used at exit
  return *kept;
}

// The temporary files this process made: each one's record and its hold.
struct Recorded {
  fs::path record;
  files::File hold;
};
std::map<fs::path, Recorded>& temporaryFiles() {
  static auto* made = new std::map<fs::path, Recorded>;  // never destroyed: used at exit
  return *made;
}

std::map<fs::path, std::function<bool()>>& keptFolders() {
  static auto* kept = new std::map<fs::path, std::function<bool()>>;  // never destroyed: used at exit
  return *kept;
}

}  // namespace

void keepFolder(const fs::path& dir, std::function<bool()> undo) {
  std::lock_guard lock(mu);
  keptFolders()[dir] = std::move(undo);
}

void releaseFolder(const fs::path& dir) {
  std::lock_guard lock(mu);
  keptFolders().erase(dir);
}

fs::path recordDir(const fs::path& appDir) { return appDir / fromUtf8(layout::temporaryRecordName); }

namespace {

// A hold on a record: a sweep may have taken a record between its creation
// and the hold (and removed it, finding no file), so the hold makes it anew.
Result<files::File> holdRecord(const fs::path& record) {
  return files::waitExclusive(record, std::chrono::seconds(5));
}

}  // namespace

Result<files::File> createTemporaryArchive(const fs::path& appDir, const files::FileOptions& options) {
  Result<fs::path> tmp = temporaryDir();
  if (!tmp) return tmp.takeError();
  const fs::path records = recordDir(appDir);
  if (Status s = files::makeDirs(records, 0755); !s) return s.takeError();
  for (int attempt = 0;; ++attempt) {
    // The record's name is drawn first, exclusively, so no other run of
    // this program draws it too; it is held before the file exists.
    Result<files::File> made = files::createNew(records, layout::archivePrefix, layout::archiveSuffix);
    if (!made) return made.takeError();
    const fs::path record = made->path();
    (void)made->close();
    Result<files::File> hold = holdRecord(record);
    if (!hold) {
      (void)files::removeFile(record);
      if (attempt < 100) continue;
      return hold.takeError();
    }
    const fs::path path = *tmp / record.filename();
    Result<files::File> file = files::createExclusive(path, options);
    if (!file) {
      // Not ours: another program's file of that name stays as it is.
      (void)files::removeFile(record);
      if (file.error().is(std::errc::file_exists) && attempt < 100) continue;
      return file.takeError();
    }
    std::lock_guard lock(mu);
    temporaryFiles()[path] = Recorded{record, std::move(*hold)};
    return file;
  }
}

Status holdKept(const fs::path& path) {
  {
    std::lock_guard lock(mu);
    if (keptFiles().contains(path)) return {};  // held already, by this run
  }
  Result<files::File> f = holdOwn(path);
  if (!f) return f.takeError();
  std::lock_guard lock(mu);
  keptFiles()[path] = std::move(*f);
  return {};
}

namespace {

// The hold of a kept file, taken out of the map.
files::File takeHold(const fs::path& path) {
  std::lock_guard lock(mu);
  auto it = keptFiles().find(path);
  if (it == keptFiles().end()) return {};
  files::File f = std::move(it->second);
  keptFiles().erase(it);
  return f;
}

}  // namespace

void release(const fs::path& path) { (void)takeHold(path).close(); }

namespace {

// The temporary file first, then its record, while still held: no sweep
// can take the record for another file in between.
void removeRecorded(const fs::path& path, Recorded& recorded) {
  (void)files::removeFile(path);
  (void)files::removeFile(recorded.record);
  (void)recorded.hold.close();
}

}  // namespace

void remove(const fs::path& path) {
  {
    std::unique_lock lock(mu);
    auto it = temporaryFiles().find(path);
    if (it != temporaryFiles().end()) {
      Recorded recorded = std::move(it->second);
      temporaryFiles().erase(it);
      lock.unlock();
      removeRecorded(path, recorded);
      return;
    }
  }
  files::File held = takeHold(path);
  // Removed while still held (the hold lets it be deleted), so no clean-up
  // of another run can take the name in between. The hold is closed here
  // and now: on Windows (and Wine) a deleted file can stay in its folder
  // until its last handle goes, and on Linux the last close drops the
  // file's unwritten pages, which a sync of the file system after this must
  // not write.
  (void)files::removeFile(path);
  (void)held.close();
}

void removeAll() {
  std::lock_guard lock(mu);
  for (auto& [path, recorded] : temporaryFiles()) {
    (void)files::removeFile(path);
    (void)files::removeFile(recorded.record);
  }
  // The extraction may still be writing into a kept folder: a few tries.
  for (const auto& [dir, undo] : keptFolders()) {
    if (undo && !undo()) continue;
    for (int attempt = 0; attempt < 3; ++attempt)
      if (files::removeTree(dir)) break;
  }
}

void sweepTemporary(const fs::path& appDir) {
  Result<fs::path> tmp = temporaryDir();
  if (!tmp) return;
  const fs::path records = recordDir(appDir);
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path record = it->path();
    if (!layout::isArchiveName(toUtf8(record.filename()))) continue;
    const fs::path path = *tmp / record.filename();
    {
      std::lock_guard lock(mu);
      if (temporaryFiles().contains(path)) continue;
    }
    // Held by a living run: its file is in use.
    Result<files::File> taken = files::holdExclusive(record);
    if (!taken) continue;
    (void)files::removeFile(path);
    (void)files::removeFile(record);
  }
  // The folder stays, empty or not: a run making its record at this moment
  // must find it (only the uninstaller, which no run outlasts, removes it).
}

}  // namespace quastel::heldfiles
