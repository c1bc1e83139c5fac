// The delta update's reuse of an installed version: which version to take
// unchanged files from, which of its files still hold what its manifest
// recorded, and the check of their bytes (and the copies) while the rest is
// fetched. delta_update.cpp decides per entry and runs the steps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/workers.h"
#include "install/install_manifest.h"

namespace quastel::deltareuse {

namespace fs = std::filesystem;

// The older version to take unchanged files from: the one whose client
// folder and manifest are there, the newest manifest first.
struct DeltaBase {
  std::string version;
  fs::path client;
  InstallManifest manifest;
};

// Nothing when no version qualifies. `damaged` gets the error of the first
// manifest that did not read, if any (the search goes on to the older ones).
std::optional<DeltaBase> findDeltaBase(const fs::path& appDir, std::string_view version, std::string_view year,
                                       std::optional<Error>& damaged);

// The quick check that picks a candidate: a plain file (no link) of the
// size and time its manifest recorded.
bool unchangedOnDisk(const fs::path& path, const ManifestEntry& entry);

// An old file that holds an entry's bytes by its manifest, to be checked
// and then copied, or moved at the end.
struct ReusedFile {
  fs::path from, to;
  unsigned mode;
  ManifestEntry entry;
  std::string oldRel, newRel;  // "/"-separated, under the old client folder and the new
  size_t index = 0;            // the entry's, in the directory
  bool move = false;
};

// Checks the reused files on a few threads: each old file's CRC-32 must
// be the new directory's (the size and time that picked it say nothing
// of bytes changed behind them). One that differs is fetched instead.
// A file to copy is then copied and checked by size and time again
// afterwards: one the old client rewrote meanwhile may be torn.
class ReuseCheck {
 public:
  explicit ReuseCheck(const std::vector<ReusedFile>& copies);
  ~ReuseCheck() {
    failure_.stop();
    join();
  }
  ReuseCheck(const ReuseCheck&) = delete;
  ReuseCheck& operator=(const ReuseCheck&) = delete;

  uint64_t bytes() const { return bytes_; }
  // Without threads the constructor did the copies itself.
  bool done() const { return threads_.empty() || finished_ == threads_.size(); }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::optional<Error> error() const { return failure_.get(); }
  // The directory indices of the entries whose old file did not hold
  // their bytes; after join().
  std::vector<size_t> mismatched() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < copies_.size(); ++i)
      if (mismatched_[i]) out.push_back(copies_[i].index);
    return out;
  }

 private:
  static constexpr unsigned maxCopyThreads = 4;
  static constexpr size_t bufferSize = size_t{1} << 20;

  static Result<uint32_t> crcOf(const fs::path& path, std::vector<unsigned char>& buffer);
  void work();

  const std::vector<ReusedFile>& copies_;
  std::vector<char> mismatched_;  // by copy, each written by the thread that checked it
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0}, finished_{0};
  std::atomic<uint64_t> bytes_{0};
  FirstError failure_;
};


}  // namespace quastel::deltareuse
