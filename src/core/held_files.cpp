#include "core/held_files.h"

#include <map>
#include <mutex>
#include <string>

#include "core/file.h"
#include "core/paths.h"

namespace quastel::heldfiles {

namespace fs = std::filesystem;

// held_files_posix.cpp / held_files_windows.cpp.
Result<files::File> holdOwn(const fs::path& path);

namespace {

std::mutex mu;
std::map<fs::path, files::File>& heldFiles() {
  static auto* held = new std::map<fs::path, files::File>;  // never destroyed: used at exit
  return *held;
}

// Held, but left in place at the end of the process.
std::map<fs::path, files::File>& keptFiles() {
  static auto* kept = new std::map<fs::path, files::File>;  // never destroyed: used at exit
  return *kept;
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

Status hold(const fs::path& path) {
  Result<files::File> f = holdOwn(path);
  if (!f) return f.takeError();
  std::lock_guard lock(mu);
  heldFiles()[path] = std::move(*f);
  return {};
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

// The hold of `path`, taken out of whichever map has it.
files::File takeHold(const fs::path& path) {
  std::lock_guard lock(mu);
  for (auto* held : {&heldFiles(), &keptFiles()}) {
    auto it = held->find(path);
    if (it == held->end()) continue;
    files::File f = std::move(it->second);
    held->erase(it);
    return f;
  }
  return {};
}

}  // namespace

void release(const fs::path& path) { (void)takeHold(path).close(); }

void remove(const fs::path& path) {
  files::File held = takeHold(path);
  // Removed while still held (the hold lets it be deleted), so no sweep can
  // take the name in between. The hold is closed here and now: on Windows
  // (and Wine) a deleted file can stay in its folder until its last handle
  // goes, and on Linux the last close drops the file's unwritten pages,
  // which a sync of the file system after this must not write.
  (void)files::removeFile(path);
  (void)held.close();
}

void removeAll() {
  std::lock_guard lock(mu);
  for (auto& [path, file] : heldFiles()) (void)files::removeFile(path);
  // The extraction may still be writing into a kept folder: a few tries.
  for (const auto& [dir, undo] : keptFolders()) {
    if (undo && !undo()) continue;
    for (int attempt = 0; attempt < 3; ++attempt)
      if (files::removeTree(dir)) break;
  }
}

void sweep(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = toUtf8(it->path().filename());
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
      continue;
    {
      std::lock_guard lock(mu);
      if (heldFiles().contains(it->path()) || keptFiles().contains(it->path())) continue;
    }
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    // Held by a living process (or not ours to open): left alone.
    Result<files::File> taken = files::holdExclusive(it->path());
    if (!taken) continue;
    (void)files::removeFile(it->path());
  }
}

}  // namespace quastel::heldfiles
