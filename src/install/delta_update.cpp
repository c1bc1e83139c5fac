#include "install/delta_update.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/held_files.h"
#include "core/log.h"
#include "core/paths.h"
#include "install/client_install.h"
#include "install/delta_fs.h"
#include "install/install_fs.h"
#include "install/install_manifest.h"
#include "install/unzip.h"
#include "install/unzip_parts.h"
#include "install/version_store.h"

namespace quastel {

namespace {

namespace fs = std::filesystem;
using unzipparts::CentralEntry;
using unzipparts::FileJob;
using unzipparts::Inspected;

constexpr unsigned dirMode = 0755;
// The most a local header and a data descriptor can add to an entry's data:
// the header with a name and an extra field of 64 KiB each, and the
// descriptor's 24 bytes.
constexpr uint64_t maxEntryOverhead = unzipparts::localHeaderSize + 2 * 0xffff + 24;

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// The older version to take unchanged files from: the one whose client
// folder and manifest are there, the newest manifest first.
struct Base {
  std::string version;
  fs::path client;
  InstallManifest manifest;
};

std::optional<Base> findBase(const fs::path& appDir, std::string_view version, std::string_view year,
                             std::optional<Error>& damaged) {
  struct Candidate {
    std::string version;
    fs::file_time_type time;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(versionStoreDir(appDir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = toUtf8(it->path().filename());
    std::error_code e;
    if (name == version || !it->is_directory(e) || !fs::is_directory(clientDir(appDir, name, year), e)) continue;
    auto time = fs::last_write_time(manifestPath(appDir, name, year), e);
    if (!e) candidates.push_back({name, time});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  for (const auto& c : candidates) {
    Result<InstallManifest> manifest = readManifest(manifestPath(appDir, c.version, year));
    if (!manifest) {
      if (!damaged) damaged = manifest.error();
      continue;
    }
    return Base{c.version, clientDir(appDir, c.version, year), std::move(*manifest)};
  }
  return std::nullopt;
}

// The local image of the archive: the ranges fetched, back to back in one
// file as they arrive, with the map that places them in the archive (a
// compact image), read by the same reader as a downloaded archive, which
// refuses every byte that was never fetched. Not a sparse file of the
// archive's full length: FAT32 and exFAT have none (a temporary folder on a
// RAM disk or a USB stick), so Windows cannot mark one sparse there, and
// its gaps would be written as zeros. It lies in the temporary folder as
// "client-*.zip", recorded in the app directory and held while it lives, so
// a killed run's image goes with the next run's sweep.
class Image {
 public:
  ~Image() { drop(); }
  void drop() {
    if (path_.empty()) return;
    (void)file_.close();
    heldfiles::remove(std::exchange(path_, {}));
  }
  Status make(const fs::path& appDir, uint64_t size) {
    Result<files::File> f =
        heldfiles::createTemporaryArchive(appDir, {.sharedReadWrite = true, .sharedDelete = true});
    if (!f) return f.takeError();
    path_ = f->path();
    file_ = std::move(*f);
    map_ = unzipparts::ImageMap(size);
    return {};
  }
  // The archive's bytes from `offset` on; the end of the file takes them.
  // Replies on several threads may write at once, as they could at their
  // offsets in a file of the archive's length.
  Status write(uint64_t offset, std::string_view data) {
    std::lock_guard lock(lock_);
    if (Status s = file_.write(data); !s) return s;
    const uint64_t at = end_;
    end_ += data.size();
    return map_.place(offset, data.size(), at);
  }
  // What the archive's readers open: the file with the map as it is now.
  unzipparts::ArchiveFile path() const {
    std::lock_guard lock(lock_);
    return {path_, map_};
  }

 private:
  files::File file_;
  fs::path path_;
  mutable std::mutex lock_;  // of the file's end and the map
  unzipparts::ImageMap map_;
  uint64_t end_ = 0;  // of the file
};

using Span = DeltaRange;

}  // namespace

namespace {

// One delta update, from the first request to the staging folder on the
// disk. Any error is a reason to download the archive whole.
class Delta {
 public:
  Delta(const SetupServer& server, const fs::path& appDir, std::string_view version, std::string_view year,
        std::string_view lane, std::string_view clientExe, const ProgressCallback& report, Base base)
      : http_(*server.http),
        url_(clientArchiveUrl(server, version, year, lane)),
        appDir_(appDir),
        version_(version),
        year_(year),
        lane_(lane),
        clientExe_(clientExe),
        report_(report),
        base_(std::move(base)),
        staging_(clientStagingDir(appDir, version, year)),
        fetcher_(http_, url_, [this](uint64_t offset, std::string_view bytes) { return image_.write(offset, bytes); }) {}

  ~Delta() {
    if (stagingMade_) heldfiles::releaseFolder(staging_);
  }

  float shown() const { return shown_; }

  Status run() {
    if (Status s = readDirectory(); !s) return s;
    auto inspected = unzipparts::inspect(image_.path(), staging_, [](size_t) { return false; });
    if (!inspected) return errorf("the archive's directory is refused: %w", inspected.error());
    if (Status s = decide(*inspected); !s) return s;
    planMoves();
    if (Status s = makeStaging(inspected->plan); !s) return s;
    report(sformat("Downloading %s client (%s)...", year_, lane_), 0);
    if (Status s = moveUnchanged(); !s) return s;
    // The copies run on threads of their own while this one fetches.
    Copier copier(copies_);
    copier_ = &copier;
    struct Forget {
      const Copier*& copier;
      ~Forget() { copier = nullptr; }
    } forget{copier_};  // the bar asks the copier only while it lives
    if (Status s = fetchChanged(copier); !s) return s;
    if (Status s = waitForCopies(copier); !s) return s;
    report(sformat("Extracting %s client...", year_), 0.7f);
    if (Status s = extractFetched(); !s) return s;
    // Before the sync, which would write its pages too (Linux syncs the
    // file system).
    image_.drop();
    recordManifest(manifestPath(appDir_, version_, year_), staging_, written_);
    if (Status s = files::syncDurable(staging_); !s) return s;
    log::filef("Delta update of the %s client from %s: %d of %d files fetched, %s of %s MB (%s); %d files moved, %d "
               "copied\n",
               year_, base_.version, fetchCount_, fileCount_, megabytes(fetcher_.wireBytes()),
               megabytes(fetcher_.total()), fetcher_.summary(), moves_.size(), copies_.size());
    return {};
  }

  // Takes the staging folder away after a failure.
  void discard() {
    if (stagingMade_) (void)files::removeTree(staging_);
  }

 private:
  struct Copy {
    fs::path from, to;
    unsigned mode;
    ManifestEntry entry;
  };

  // Copies the unchanged files on a few threads, checking each old file
  // again afterwards: one the old client rewrote meanwhile may be torn.
  class Copier {
   public:
    explicit Copier(const std::vector<Copy>& copies) : copies_(copies) {
      const unsigned threads = std::min<unsigned>(maxCopyThreads, installfs::availableCores());
      for (unsigned t = 0; t < threads && t < copies.size(); ++t) {
        try {
          threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;  // those running share the work
        }
      }
      if (threads_.empty()) work();
    }
    ~Copier() {
      stop_ = true;
      join();
    }
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    uint64_t bytes() const { return bytes_; }
    // Without threads the constructor did the copies itself.
    bool done() const { return threads_.empty() || finished_ == threads_.size(); }
    void join() {
      for (auto& t : threads_)
        if (t.joinable()) t.join();
    }
    std::optional<Error> error() {
      std::lock_guard lock(errorLock_);
      return error_;
    }

   private:
    static constexpr unsigned maxCopyThreads = 4;
    void work() {
      while (!stop_) {
        const size_t i = next_++;
        if (i >= copies_.size()) break;
        const Copy& c = copies_[i];
        std::optional<Error> failure;
        if (Result<bool> cloned = deltafs::copyOrClone(c.from, c.to, c.mode); !cloned)
          failure = errorf("copying an unchanged file failed: %w", cloned.error());
        else if (!unchangedOnDisk(c.from, c.entry))
          failure = Error(sformat("%s changed while it was copied", c.from));
        if (failure) {
          std::lock_guard lock(errorLock_);
          if (!error_) error_ = std::move(failure);
          stop_ = true;
          break;
        }
        bytes_ += c.entry.size;
      }
      ++finished_;
    }

    const std::vector<Copy>& copies_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0}, finished_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> stop_{false};
    std::mutex errorLock_;
    std::optional<Error> error_;
  };

  void report(std::string_view text, float fraction) {
    shown_ = std::max(shown_, fraction);
    if (report_) report_(text, fraction);
  }
  // The bar: what was fetched and what the moves and copies have done.
  void showDone() {
    const uint64_t done = std::min(fetcher_.fetched() + movedBytes_ + (copier_ ? copier_->bytes() : 0), treeBytes_);
    if (treeBytes_ > 0 && done > shownBytes_) {
      shownBytes_ = done;
      report(downloading_, 0.7f * static_cast<float>(done) / static_cast<float>(treeBytes_));
    }
  }

  // The tail, then the rest of a longer directory. What the server claims
  // is bounded before anything is made or fetched for it.
  Status readDirectory() {
    uint64_t tailFirst = 0;
    Status tail = fetcher_.get(ByteRange{0, std::nullopt, deltaTailBytes}, [&](const ContentRange& r) -> Status {
      const uint64_t total = *r.total;
      if (r.last != total - 1 || r.first != total - std::min(total, deltaTailBytes))
        return Error(sformat("the tail request was answered with bytes %d-%d/%d", r.first, r.last, total));
      if (total > maxDeltaArchiveBytes)
        return Error(sformat("the archive is said to be %s MB, more than %s MB", megabytes(total),
                             megabytes(maxDeltaArchiveBytes)));
      tailFirst = r.first;
      return image_.make(appDir_, total);
    });
    if (!tail) return tail;
    Result<unzipparts::DirectoryExtent> extent = unzipparts::directoryExtent(image_.path());
    if (!extent) return errorf("the archive's directory is refused: %w", extent.error());
    const uint64_t start = extent->start;
    directoryStart_ = start;
    // An entry of the directory takes its header and at most three fields
    // of 64 KiB (name, extra field, comment).
    constexpr uint64_t maxCentralEntry = unzipparts::centralHeaderSize + 3 * 0xffff;
    if (extent->bytes > maxDeltaDirectoryBytes)
      return Error(sformat("the archive's directory is %s MB, more than %s MB", megabytes(extent->bytes),
                           megabytes(maxDeltaDirectoryBytes)));
    if (extent->entries < extent->bytes / maxCentralEntry + (extent->bytes % maxCentralEntry != 0))
      return Error(sformat("the archive's directory is %d bytes, more than its %d entries can take", extent->bytes,
                           extent->entries));
    imageBytes_ = fetcher_.total() - std::min(start, tailFirst);
    if (start >= tailFirst) return {};
    if (tailFirst - start > fetcher_.total() / 2) return Error("the archive's directory is more than half of it");
    return fetcher_.get(ByteRange{start, tailFirst - 1}, [&](const ContentRange& r) -> Status {
      if (r.first != start || r.last != tailFirst - 1)
        return Error(sformat("the directory request was answered with bytes %d-%d", r.first, r.last));
      return {};
    });
  }

  // Which files the old version holds unchanged, and which entries' bytes
  // are to be fetched.
  Status decide(Inspected& inspected) {
    cd_ = std::move(inspected.cd);
    fileCount_ = inspected.plan.files.size();
    std::vector<uint64_t> offsets;
    offsets.reserve(cd_.size());
    for (const auto& c : cd_) offsets.push_back(c.headerOffset);
    std::sort(offsets.begin(), offsets.end());
    fetched_.assign(cd_.size(), false);
    // A file renamed or moved keeps its size and CRC.
    std::multimap<std::pair<uint64_t, uint32_t>, const std::pair<const std::string, ManifestEntry>*> byContent;
    for (const auto& known : base_.manifest) byContent.emplace(std::pair(known.second.size, known.second.crc), &known);
    std::vector<Span> spans;
    for (const FileJob& job : inspected.plan.files) {
      const CentralEntry& c = cd_[static_cast<size_t>(job.index)];
      if (std::optional<Copy> copy = unchangedFile(job, c, byContent)) {
        copies_.push_back(std::move(*copy));
        continue;
      }
      fetched_[static_cast<size_t>(job.index)] = true;
      ++fetchCount_;
      if (c.compSize == 0) continue;  // nothing to read: its file is empty
      auto next = std::upper_bound(offsets.begin(), offsets.end(), c.headerOffset);
      uint64_t end = next == offsets.end() ? directoryStart_ : *next;
      end = std::min({end, saturatingAdd(c.headerOffset, saturatingAdd(maxEntryOverhead, c.compSize)), directoryStart_});
      if (end <= c.headerOffset) return Error(sformat("entry \"%s\" lies outside the archive's data", job.name));
      spans.push_back({c.headerOffset, end});
    }
    plan_ = fetcher_.plan(spans);
    if (!plan_.worthIt()) return Error(plan_.why());
    // The bar: the bytes of the new client, its copied files at their size
    // and its fetched ones at the bytes that come for them.
    treeBytes_ = plan_.bytes;
    for (const auto& c : copies_) treeBytes_ = saturatingAdd(treeBytes_, c.entry.size);  // moved or copied
    // The disk: the new client's files, and the image's fetched bytes.
    uint64_t need = saturatingAdd(imageBytes_, plan_.bytes);
    for (const FileJob& job : inspected.plan.files)
      need = saturatingAdd(need, saturatingAdd(job.size, unzipparts::blockSize - 1) / unzipparts::blockSize *
                                     unzipparts::blockSize);
    need_ = need;
    return {};
  }

  // The old file that holds the entry's bytes: the one of its path, else
  // one of the same size and CRC elsewhere (a file renamed or moved), as
  // long as it is still what its manifest recorded.
  template <class ByContent>
  std::optional<Copy> unchangedFile(const FileJob& job, const CentralEntry& c, const ByContent& byContent) const {
    auto holds = [&](const std::string& rel, const ManifestEntry& known) -> std::optional<Copy> {
      if (known.size != job.size || known.crc != c.crc) return std::nullopt;
      fs::path old = base_.client / fromUtf8(rel).make_preferred();
      if (!unchangedOnDisk(old, known)) return std::nullopt;
      return Copy{old, job.path, job.mode, known};
    };
    if (auto known = base_.manifest.find(job.rel); known != base_.manifest.end())
      if (auto copy = holds(known->first, known->second)) return copy;
    auto [first, last] = byContent.equal_range(std::pair(job.size, c.crc));
    for (auto it = first; it != last; ++it)
      if (auto copy = holds(it->second->first, it->second->second)) return copy;
    return std::nullopt;
  }

  // Which of the unchanged files can be moved instead of copied: all of
  // them, unless the old version's client runs (a running client's files
  // are never taken; on Windows they could not be). An old file is moved
  // once: the other entries that take it copy it from its new place.
  void planMoves() {
    if (copies_.empty() || versionInUse(versionDir(appDir_, base_.version), clientExe_)) return;
    std::map<fs::path, fs::path> movedTo;
    std::vector<Copy> copies;
    for (Copy& c : copies_) {
      if (auto [it, first] = movedTo.emplace(c.from, c.to); !first) {
        c.from = it->second;
        copies.push_back(std::move(c));
      } else {
        moves_.push_back(std::move(c));
      }
    }
    copies_ = std::move(copies);
  }

  // The moves, one after another (a rename costs little), before the
  // copies that may read the moved files. The old version first stops
  // counting as installed: a server that names it again later has it
  // installed afresh rather than found with files missing. Its manifest
  // stays; a later delta from it finds the moved files gone.
  Status moveUnchanged() {
    if (moves_.empty()) return {};
    const fs::path oldDir = versionDir(appDir_, base_.version);
    if (Status s = files::removeFileWaiting(oldDir / versionFileName); !s)
      return errorf("the old version could not be set aside: %w", s.error());
    if (Status s = files::syncFolder(oldDir); !s)
      return errorf("the old version could not be set aside: %w", s.error());
    for (const Copy& m : moves_) {
      if (Status s = deltafs::moveFile(m.from, m.to, m.mode); !s)
        return errorf("moving an unchanged file failed: %w", s.error());
      movedBytes_ += m.entry.size;
      showDone();
    }
    return {};
  }

  static bool unchangedOnDisk(const fs::path& path, const ManifestEntry& entry) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const uint64_t size = fs::file_size(path, ec);
    if (ec || size != entry.fileSize) return false;
    std::optional<int64_t> time = deltafs::fileTime(path, ec);
    return time && *time == entry.fileTime;
  }

  Status makeStaging(const unzipparts::Plan& plan) {
    // A leftover of a killed run must not end up inside the new client.
    if (Status s = files::removeTree(staging_); !s) return s;
    if (Status s = files::makeDirs(staging_, dirMode); !s) return s;
    stagingMade_ = true;
    heldfiles::keepFolder(staging_);
    if (Result<uint64_t> free = installfs::freeSpace(staging_); free && *free < need_)
      return Error(sformat("not enough disk space for it: need %s MB, %s MB free", megabytes(need_), megabytes(*free)));
    return unzipparts::makePlannedDirs(plan, staging_);
  }

  // The copies' end, the bar still filling while they go on.
  Status waitForCopies(Copier& copier) {
    while (!copier.done()) {
      if (copier.error()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      showDone();
    }
    copier.join();
    if (std::optional<Error> e = copier.error()) return *e;
    showDone();
    return {};
  }

  Status fetchChanged(Copier& copier) {
    return fetcher_.fetch(plan_, [this] { showDone(); }, [&copier] { return copier.error(); });
  }

  // The fetched entries, checked and written by the usual extraction from
  // the image, which now holds their local headers and data.
  Status extractFetched() {
    auto inspected = unzipparts::inspect(image_.path(), staging_, [&](size_t i) { return fetched_[i]; });
    if (!inspected) return errorf("the fetched entries are refused: %w", inspected.error());
    if (inspected->cd.size() != cd_.size()) return Error("the archive's directory reads otherwise");
    std::vector<FileJob> jobs;
    uint64_t bytes = 0;
    for (const FileJob& job : inspected->plan.files) {
      if (!fetched_[static_cast<size_t>(job.index)]) continue;
      bytes += job.size;
      jobs.push_back(job);
    }
    if (Status s = unzipparts::extractAll(image_.path(), inspected->za.get(), jobs,
                                          unzipparts::workersFor(bytes, jobs.size()));
        !s)
      return errorf("a fetched entry is refused: %w", s.error());
    written_ = unzipparts::writtenEntries(*inspected);
    return {};
  }

  HttpClient& http_;
  std::string url_;
  fs::path appDir_;
  std::string version_, year_, lane_, clientExe_;
  const ProgressCallback& report_;
  Base base_;
  fs::path staging_;
  bool stagingMade_ = false;
  std::string downloading_ = sformat("Downloading %s client...", year_);

  Image image_;
  RangeFetcher fetcher_;
  uint64_t directoryStart_ = 0;  // where the archive's central directory begins
  uint64_t imageBytes_ = 0;      // of the tail and the directory
  std::vector<CentralEntry> cd_;
  std::vector<bool> fetched_;  // by directory index
  std::vector<Copy> copies_, moves_;
  FetchPlan plan_;
  WrittenEntries written_;
  size_t fileCount_ = 0, fetchCount_ = 0;
  uint64_t treeBytes_ = 0, movedBytes_ = 0, shownBytes_ = 0, need_ = 0;
  const Copier* copier_ = nullptr;
  float shown_ = 0;
};

}  // namespace

DeltaResult deltaUpdate(const SetupServer& server, const fs::path& appDir, std::string_view version,
                        std::string_view year, std::string_view lane, std::string_view clientExe,
                        const ProgressCallback& report) {
  std::optional<Error> damaged;
  std::optional<Base> base = findBase(appDir, version, year, damaged);
  if (!base) {
    if (damaged)
      log::filef("Delta update of the %s client not used, downloading it whole: %s\n", year, damaged->message());
    return {};
  }
  if (!server.updateKey.empty()) {
    log::filef("Delta update of the %s client not used, downloading it whole: the archive's signature covers "
               "the whole archive\n",
               year);
    return {};
  }
  Delta delta(server, appDir, version, year, lane, clientExe, report, std::move(*base));
  Status s = delta.run();
  if (s) return {true, delta.shown()};
  delta.discard();
  log::filef("Delta update of the %s client not used, downloading it whole: %s\n", year, s.error().message());
  return {false, delta.shown()};
}

}  // namespace quastel
