// The last step of a delta update: the old version's unchanged files moved
// into the new client, then the staging folder put in place as the client
// folder. It comes only when nothing but renames is left (every changed
// entry fetched, extracted and checked, every copy made and checked, the
// new manifest written, all of it on the disk), and it is journalled:
//
//   1. the journal, beside the staging folder ("Client2016.partial.journal"
//      in the new version's folder), lists the moves and reaches the disk;
//   2. the old version's version file is set aside ("version.txt.aside"),
//      so the old version stops counting as installed;
//   3. the moves, one rename each, then the staging folder's rename into
//      place; the journal goes.
//
// A failure after the first move, and the end of the process (Cancel, the
// window closed) while the moves go on, move every file back and put the
// version file back before the staging folder goes. A run killed on the way
// leaves the journal: the next installation first finishes the update from
// it (the renames that are left; the new client gets its manifest, which
// was written before the journal) or, when that cannot be done or the run
// was undoing it, moves everything back. Nothing is downloaded again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace quastel::deltamoves {

// One file of the old client moved into the new one.
struct Move {
  std::string from, to;  // "/"-separated: under the old client folder, under the new one
  uint64_t size = 0;     // the old file as its check read it
  int64_t time = 0;
  unsigned oldMode = 0, newMode = 0;
  friend bool operator==(const Move&, const Move&) = default;
};

// The journal of `version`'s `year` client, beside its staging folder.
std::filesystem::path journalPath(const std::filesystem::path& appDir, std::string_view version,
                                  std::string_view year);

// The renames of one delta update from `oldVersion` to `version`.
class Renames {
 public:
  Renames(std::filesystem::path appDir, std::string oldVersion, std::string version, std::string year,
          std::vector<Move> moves);
  // The journal a run left, read back; an error when it does not read whole
  // (it never reached the disk, so nothing was moved).
  static Result<Renames> read(const std::filesystem::path& appDir, std::string_view version,
                              std::string_view year);

  // Steps 1 and 2: the journal on the disk, the version file set aside.
  Status begin();
  // Step 3: the moves that are left (a file found moved already counts),
  // each old file first found still the one that was checked, then the
  // staging folder renamed into place and the journal removed.
  Status finish();
  // After a failure: every moved file back at its old name with its old
  // permission bits, the version file back, the new client's manifest and
  // the journal gone. The staging folder stays for the caller to remove. A file that cannot be moved back
  // keeps the journal, for a later run.
  Status rollBack();
  // For the end of the process (heldfiles::removeAll, on the UI thread):
  // stops the moves, waiting at most a moment for the one under way, and
  // moves back what was moved, without waiting out other programs' holds
  // or for the disk.
  // False when that could not be done: the journal stays for the next run,
  // and so must the staging folder.
  bool undoAtExit();

  // Whether undoAtExit() stopped the moves.
  bool stopped() const { return stop_; }
  // Whether the journal asks for the update to be undone (a run that was
  // moving the files back).
  bool undoAsked() const { return undoAsked_; }
  const std::string& oldVersion() const { return oldVersion_; }
  const std::vector<Move>& moves() const { return moves_; }

  Renames(Renames&& other) noexcept;
  Renames(const Renames&) = delete;
  Renames& operator=(const Renames&) = delete;
  Renames& operator=(Renames&&) = delete;

 private:
  // With step_ held. `atExit`: without waiting for other programs' holds
  // (Windows) or for the disk.
  Status rollBackLocked(bool atExit);
  Status writeJournal() const;

  std::filesystem::path appDir_;
  std::string oldVersion_, version_, year_;
  std::vector<Move> moves_;
  std::filesystem::path oldClient_, staging_, target_, journal_, versionFile_, asideFile_;
  bool undoAsked_ = false, begun_ = false, placed_ = false, rolledBack_ = false;
  std::atomic<bool> stop_{false};
  // Held while the journal is begun, for each rename of the moves, the
  // placement and the moves back, and by undoAtExit(): one of them at a
  // time.
  std::timed_mutex step_;
};

// Whether a run left the journal of a delta update in the version store.
bool journalsLeft(const std::filesystem::path& appDir);
// Finishes or undoes every delta update a run left (see above), for the
// start of the installation, under the install lock. A finished update's
// old version is marked for removal; an undone one's staging folder goes.
void recoverLeftUpdates(const std::filesystem::path& appDir);

namespace testing {
// Tests: asked before each step of the renames, the i-th move (from 0), the
// placement, the i-th move back; a code it returns fails that step as the
// system's own error would.
enum class Step { move, place, moveBack };
using StepHook = std::function<std::error_code(Step, size_t index)>;
void setStepHook(StepHook hook);
// The test programs' hook, from QUASTEL_TEST_DELTA_STEP = "<action> <step>
// <index> <file>" (step: move, place or back): "pause" writes <file> at that
// step and waits there for good (to be killed); "refuse" refuses that step,
// then pauses at the first move back. Nothing without the variable.
void stepHookFromEnvironment();
}  // namespace testing

}  // namespace quastel::deltamoves
