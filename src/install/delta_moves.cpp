#include "install/delta_moves.h"

#include <chrono>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <optional>
#include <thread>
#include <utility>

#include "core/constants.h"
#include "core/file.h"
#include "core/file_copy.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text_reader.h"
#include "install/client_install.h"
#include "install/install_manifest.h"
#include "install/version_store.h"
#include "zip/unzip.h"
#include "zip/unzip_parts.h"

namespace quastel::deltamoves {

namespace fs = std::filesystem;

namespace {

// Line 1: the format's name and version. Then the old version and the year
// (each as its length in bytes, a blank and its bytes), the count of moves,
// one line per move: old mode and new mode, the size and time the
// old file had when checked, each path as its length, a blank and its
// bytes. The line "end" closes it; a line after it ("undo") asks for the
// update to be undone.
constexpr std::string_view header = "quastel-delta-journal 1\n";
constexpr std::string_view endLine = "end\n", undoLine = "undo\n";
// How long the end of the process waits for the rename under way.
constexpr auto exitWait = std::chrono::milliseconds(500);

testing::StepHook& stepHook() {
  static testing::StepHook hook;
  return hook;
}

Status askHook(testing::Step step, size_t index, const fs::path& path) {
  if (!stepHook()) return {};
  if (std::error_code refused = stepHook()(step, index)) return pathError("rename", path, refused);
  return {};
}

fs::path under(const fs::path& folder, std::string_view rel) { return folder / fromUtf8(rel).make_preferred(); }

bool isFile(const fs::path& path) {
  Result<files::EntryStatus> st = files::entryStatus(path);
  return st && st->kind == files::EntryStatus::file;
}

std::string sized(std::string_view text) { return sformat("%d %s", text.size(), text); }


// A path the journal may name: one an archive entry could give.
bool plainRelative(const std::string& rel) {
  Result<std::string> r = unzipparts::relativePath(rel);
  return r && !r->empty() && *r == rel;
}

}  // namespace

fs::path journalPath(const fs::path& appDir, std::string_view version, std::string_view year) {
  fs::path path = clientStagingDir(appDir, version, year);
  path += ".journal";
  return path;
}

Renames::Renames(fs::path appDir, std::string oldVersion, std::string version, std::string year,
                 std::vector<Move> moves)
    : appDir_(std::move(appDir)),
      oldVersion_(std::move(oldVersion)),
      version_(std::move(version)),
      year_(std::move(year)),
      moves_(std::move(moves)),
      oldClient_(clientDir(appDir_, oldVersion_, year_)),
      staging_(clientStagingDir(appDir_, version_, year_)),
      target_(clientDir(appDir_, version_, year_)),
      journal_(journalPath(appDir_, version_, year_)),
      versionFile_(versionDir(appDir_, oldVersion_) / fromUtf8(versionFileName)) {
  asideFile_ = versionFile_;
  asideFile_ += ".aside";
}

Renames::Renames(Renames&& o) noexcept
    : appDir_(std::move(o.appDir_)),
      oldVersion_(std::move(o.oldVersion_)),
      version_(std::move(o.version_)),
      year_(std::move(o.year_)),
      moves_(std::move(o.moves_)),
      oldClient_(std::move(o.oldClient_)),
      staging_(std::move(o.staging_)),
      target_(std::move(o.target_)),
      journal_(std::move(o.journal_)),
      versionFile_(std::move(o.versionFile_)),
      asideFile_(std::move(o.asideFile_)),
      undoAsked_(o.undoAsked_),
      begun_(o.begun_),
      placed_(o.placed_),
      rolledBack_(o.rolledBack_),
      stop_(o.stop_.load()) {}

Status Renames::writeJournal() const {
  std::string text(header);
  text += sformat("%s\n%s\n%d\n", sized(oldVersion_), sized(year_), moves_.size());
  for (const Move& m : moves_)
    text += sformat("%d %d %d %d %s %s\n", m.oldMode, m.newMode, m.size, m.time, sized(m.from), sized(m.to));
  text += endLine;
  Status s = files::writeWholeFileDurably(journal_, text, {.mode = 0644});
  if (!s) (void)files::removeFile(journal_);
  return s;
}

Result<Renames> Renames::read(const fs::path& appDir, std::string_view version, std::string_view year) {
  const fs::path path = journalPath(appDir, version, year);
  Result<std::string> text = files::readWholeFile(path, size_t{64} << 20);
  if (!text) return text.takeError();
  auto damaged = [&](std::string_view what) {
    return Error(sformat("the delta update journal %s cannot be read: %s", path, what));
  };
  TextReader in{*text};
  std::string oldVersion, yearText;
  size_t count = 0;
  if (!in.literal(header) || !in.counted(oldVersion) || !in.literal("\n") || !in.counted(yearText) ||
      !in.literal("\n") || !in.number(count) || !in.literal("\n"))
    return damaged("its head");
  if (!isPlainFolderName(oldVersion) || oldVersion == version || yearText != year)
    return damaged("another version or year than its place");
  if (count > maxArchiveEntries) return damaged("too many moves");
  std::vector<Move> moves(count);
  for (Move& m : moves) {
    if (!in.number(m.oldMode) || !in.literal(" ") || !in.number(m.newMode) || !in.literal(" ") ||
        !in.number(m.size) || !in.literal(" ") || !in.number(m.time) || !in.literal(" ") || !in.counted(m.from) ||
        !in.literal(" ") || !in.counted(m.to) || !in.literal("\n") || !plainRelative(m.from) || !plainRelative(m.to))
      return damaged("a move");
  }
  if (!in.literal(endLine)) return damaged("no end");
  Renames out(appDir, std::move(oldVersion), std::string(version), std::string(year), std::move(moves));
  out.begun_ = true;
  // Whatever follows the end is the start of an undo.
  out.undoAsked_ = !in.rest.empty();
  return out;
}

Status Renames::begin() {
  // Without moves the old version gives nothing up: no journal needed.
  if (moves_.empty()) return {};
  std::unique_lock lock(step_);
  if (stop_) return Error("the update was cancelled");
  if (Status s = writeJournal(); !s) return s;
  begun_ = true;
  if (isFile(versionFile_)) {
    if (Status s = files::renameWaiting(versionFile_, asideFile_, true); !s) return s;
    if (Status s = files::syncFolder(versionFile_.parent_path()); !s) return s;
  }
  return {};
}

Status Renames::finish() {
  Result<files::EntryStatus> staged = files::entryStatus(staging_);
  if (staged && staged->kind == files::EntryStatus::folder) {
    for (size_t i = 0; i < moves_.size(); ++i) {
      const Move& m = moves_[i];
      const fs::path from = under(oldClient_, m.from), to = under(staging_, m.to);
      if (Status s = askHook(testing::Step::move, i, from); !s) return s;
      std::unique_lock lock(step_);
      if (stop_) return Error("the update was cancelled");
      Result<files::EntryStatus> at = files::entryStatus(from);
      if (!at) return at.takeError();
      if (at->kind != files::EntryStatus::file) {
        if (isFile(to)) continue;  // moved already
        return Error(sformat("%s is gone", from));
      }
      if (at->size != m.size || at->time != m.time) return Error(sformat("%s changed since it was checked", from));
      if (Status s = files::moveFile(from, to, m.newMode); !s)
        return errorf("moving an unchanged file failed: %w", s.error());
    }
    // The new names (and changed modes) on the disk before the folder is
    // put in place.
    if (Status s = files::syncDurable(staging_); !s) return s;
    if (Status s = askHook(testing::Step::place, 0, staging_); !s) return s;
    std::unique_lock lock(step_);
    if (stop_) return Error("the update was cancelled");
    // Windows cannot rename a folder onto an existing one.
    (void)files::removeTreeWaiting(target_);
    if (Status s = files::renameWaiting(staging_, target_, false); !s)
      return errorf("failed to put the %s client in place: %w", year_, s.error());
    placed_ = true;
  } else {
    // Placed by the run that left the journal.
    Result<files::EntryStatus> placed = files::entryStatus(target_);
    if (!placed || placed->kind != files::EntryStatus::folder)
      return Error(sformat("neither %s nor %s is there", staging_, target_));
    placed_ = true;
  }
  (void)files::syncFolder(target_.parent_path());
  (void)files::removeFile(journal_);
  return {};
}

Status Renames::rollBack() {
  std::unique_lock lock(step_);
  return rollBackLocked(false);
}

Status Renames::rollBackLocked(bool atExit) {
  const bool waiting = !atExit;
  if (rolledBack_ || placed_ || !begun_) return {};
  // A run killed while it moves the files back has the next one undo the
  // rest rather than finish.
  if (Result<files::File> j = files::openAppend(journal_)) {
    if (j->write(undoLine)) (void)j->sync();
    (void)j->close();
  }
  std::optional<Error> first;
  size_t back = 0;
  for (size_t i = moves_.size(); i-- > 0;) {
    const Move& m = moves_[i];
    const fs::path from = under(oldClient_, m.from), to = under(staging_, m.to);
    if (isFile(from)) continue;  // never moved, or back already
    Status s = isFile(to) ? askHook(testing::Step::moveBack, back++, to)
                          : Status(Error(sformat("%s is gone from %s", m.to, staging_)));
    if (s) s = files::moveFile(to, from, m.oldMode, false, waiting);
    if (!s && !first) first = s.error();
  }
  if (isFile(asideFile_) && !isFile(versionFile_)) {
    Status s = waiting ? files::renameWaiting(asideFile_, versionFile_, false)
                       : files::rename(asideFile_, versionFile_, false);
    if (!s && !first) first = s.error();
  }
  // The names back on the disk: the old client's folders and the version
  // folder. Not at the end of the process, which must not wait for the disk
  // (POSIX: a sync of the file system): a journalling file system commits
  // the journal's removal no earlier than the renames before it, so after a
  // power cut the journal is still there wherever they are not.
  if (!atExit) (void)files::syncDurable(oldClient_);
  (void)files::syncFolder(versionFile_.parent_path());
  if (first) return errorf("the old version's files could not all be moved back: %w", *first);
  // The new client's manifest was written for the staging folder.
  (void)files::removeFile(manifestPath(appDir_, version_, year_));
  (void)files::removeFile(journal_);
  rolledBack_ = true;
  return {};
}

bool Renames::undoAtExit() {
  stop_ = true;
  std::unique_lock lock(step_, exitWait);
  if (!lock.owns_lock()) return false;
  return rollBackLocked(true).ok();
}

namespace {

// The names in the version store.
std::vector<std::string> storedVersions(const fs::path& appDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(files::systemPath(versionStoreDir(appDir))), ec), end; !ec && it != end;
       it.increment(ec))
    out.push_back(toUtf8(it->path().filename()));
  return out;
}

}  // namespace

bool journalsLeft(const fs::path& appDir) {
  for (const std::string& version : storedVersions(appDir))
    for (std::string_view year : clientYears)
      if (isFile(journalPath(appDir, version, year))) return true;
  return false;
}

void recoverLeftUpdates(const fs::path& appDir) {
  const std::vector<std::string> versions = storedVersions(appDir);
  for (const std::string& version : versions) {
    for (std::string_view year : clientYears) {
      const fs::path journal = journalPath(appDir, version, year);
      if (!isFile(journal)) continue;
      Result<Renames> renames = Renames::read(appDir, version, year);
      if (!renames) {
        // It never reached the disk whole, so nothing was moved; a version
        // file set aside all the same goes back.
        log::filef("Removing a delta update journal: %s\n", renames.error().message());
        for (const std::string& other : versions) {
          const fs::path file = versionDir(appDir, other) / fromUtf8(versionFileName);
          fs::path aside = file;
          aside += ".aside";
          if (isFile(aside) && !isFile(file)) (void)files::renameWaiting(aside, file, false);
        }
        (void)files::removeFile(journal);
        continue;
      }
      const std::string& from = renames->oldVersion();
      if (!renames->undoAsked()) {
        Status s = renames->finish();
        if (s) {
          log::filef("Finished the delta update of the %s client from %s to %s that an earlier run left\n", year,
                     from, version);
          // Its old version goes as one kept for later does.
          if (auto marker = files::createOrTruncate(versionDir(appDir, from) / fromUtf8(pendingRemovalName)))
            (void)marker->close();
          continue;
        }
        log::filef("The delta update of the %s client from %s to %s that an earlier run left cannot be finished, "
                   "undoing it: %s\n",
                   year, from, version, s.error().message());
      }
      if (Status s = renames->rollBack(); !s) {
        log::filef("Undoing the delta update of the %s client from %s to %s failed (left for a later run): %s\n",
                   year, from, version, s.error().message());
        continue;
      }
      log::filef("Undid the delta update of the %s client from %s to %s that an earlier run left\n", year, from,
                 version);
      (void)files::removeTreeWaiting(clientStagingDir(appDir, version, year));
    }
  }
}

namespace testing {

void setStepHook(StepHook hook) { stepHook() = std::move(hook); }

void stepHookFromEnvironment() {
  const char* wanted = std::getenv("QUASTEL_TEST_DELTA_STEP");
  if (!wanted || !*wanted) return;
  std::istringstream in(wanted);
  std::string action, step, file;
  size_t index = 0;
  if (!(in >> action >> step >> index) || !std::getline(in >> std::ws, file) || file.empty()) return;
  const Step at = step == "place" ? Step::place : step == "back" ? Step::moveBack : Step::move;
  const fs::path marker = fromUtf8(file);
  auto pause = [marker] {
    (void)files::writeWholeFile(marker, "paused");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  setStepHook([=](Step s, size_t i) -> std::error_code {
    if (action == "refuse" && s == Step::moveBack) pause();
    if (s != at || i != index) return {};
    if (action == "pause") pause();
    return std::make_error_code(std::errc::permission_denied);
  });
}

}  // namespace testing

}  // namespace quastel::deltamoves
