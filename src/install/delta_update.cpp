#include "install/delta_update.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/held_files.h"
#include "core/log.h"
#include "core/paths.h"
#include "install/client_install.h"
#include "install/delta_moves.h"
#include "install/delta_reuse.h"
#include "install/install_manifest.h"
#include "install/version_store.h"
#include "zip/unzip.h"
#include "zip/unzip_parts.h"
#include "zip/zip_fs.h"

namespace quastel {

namespace {

namespace fs = std::filesystem;
using deltareuse::DeltaBase;
using deltareuse::ReusedFile;
using deltareuse::ReuseCheck;
using deltareuse::findDeltaBase;
using deltareuse::unchangedOnDisk;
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
        std::string_view lane, std::string_view clientExe, const ProgressCallback& report, DeltaBase base)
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

  // Everything is fetched and checked first; the old version's files are
  // moved last, when only renames are left, and the staging folder is then
  // put in place (delta_moves.h).
  Status run() {
    if (Status s = readDirectory(); !s) return s;
    auto inspected = unzipparts::inspect(image_.path(), staging_, [](size_t) { return false; });
    if (!inspected) return errorf("the archive's directory is refused: %w", inspected.error());
    if (Status s = decide(*inspected); !s) return s;
    planMoves();
    if (Status s = makeStaging(inspected->plan); !s) return s;
    report(sformat("Downloading %s client (%s)...", year_, lane_), 0);
    std::vector<size_t> late;
    {
      // The reused files are checked and copied on threads of their own
      // while this one fetches.
      ReuseCheck copier(copies_);
      copier_ = &copier;
      struct Forget {
        const ReuseCheck*& copier;
        ~Forget() { copier = nullptr; }
      } forget{copier_};  // the bar asks the copier only while it lives
      if (Status s = fetchChanged(plan_, &copier); !s) return s;
      if (Status s = waitForCopies(copier); !s) return s;
      checkedBytes_ = copier.bytes();
      late = copier.mismatched();
    }
    if (Status s = fetchLate(late); !s) return s;
    report(sformat("Extracting %s client...", year_), 0.7f);
    if (Status s = extractFetched(); !s) return s;
    // Before the sync, which would write its pages too (Linux syncs the
    // file system).
    image_.drop();
    if (Status s = moveAndPlace(); !s) return s;
    log::filef("Delta update of the %s client from %s: %d of %d files fetched, %s of %s MB (%s); %d files moved, %d "
               "copied\n",
               year_, base_.version, fetchCount_, fileCount_, megabytes(fetcher_.wireBytes()),
               megabytes(fetcher_.total()), fetcher_.summary(), moveCount_, copyCount_);
    return {};
  }

  // After a failure: what the moves took goes back first (delta_moves.h).
  // An error when some of it could not: the staging folder must then stay
  // for the next run.
  Status undo() { return renames_ ? renames_->rollBack() : Status(); }
  // Whether the end of the process stopped it (Cancel, the window closed).
  bool cancelled() const { return renames_ && renames_->stopped(); }

  // Takes the staging folder (and the manifest written for it) away after
  // a failure.
  void discard() {
    if (stagingMade_) (void)files::removeTree(staging_);
    if (manifestWritten_) (void)files::removeFile(manifestPath(appDir_, version_, year_));
  }

 private:
  void report(std::string_view text, float fraction) {
    shown_ = std::max(shown_, fraction);
    if (report_) report_(text, fraction);
  }
  // The bar: what was fetched and what the moves and copies have done.
  void showDone() {
    const uint64_t done = std::min(fetcher_.fetched() + checkedBytes_ + (copier_ ? copier_->bytes() : 0), treeBytes_);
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

  // Marks the entry `index` fetched and adds its span: from its local
  // header to the next one, at most a header, its data and a descriptor.
  Status toFetch(size_t index, std::vector<Span>& spans) {
    const CentralEntry& c = cd_[index];
    fetched_[index] = true;
    ++fetchCount_;
    if (c.compSize == 0) return {};  // nothing to read: its file is empty
    auto next = std::upper_bound(offsets_.begin(), offsets_.end(), c.headerOffset);
    uint64_t end = next == offsets_.end() ? directoryStart_ : *next;
    end = std::min({end, saturatingAdd(c.headerOffset, saturatingAdd(maxEntryOverhead, c.compSize)), directoryStart_});
    if (end <= c.headerOffset)
      return Error(sformat("entry \"%s\" lies outside the archive's data", unzipparts::shownName(c.name)));
    spans.push_back({c.headerOffset, end});
    return {};
  }

  // Which files the old version holds unchanged, and which entries' bytes
  // are to be fetched.
  Status decide(Inspected& inspected) {
    cd_ = std::move(inspected.cd);
    fileCount_ = inspected.plan.files.size();
    offsets_.reserve(cd_.size());
    for (const auto& c : cd_) offsets_.push_back(c.headerOffset);
    std::sort(offsets_.begin(), offsets_.end());
    fetched_.assign(cd_.size(), false);
    // A file renamed or moved keeps its size and CRC.
    std::multimap<std::pair<uint64_t, uint32_t>, const std::pair<const std::string, ManifestEntry>*> byContent;
    for (const auto& known : base_.manifest) byContent.emplace(std::pair(known.second.size, known.second.crc), &known);
    std::vector<Span> spans;
    for (const FileJob& job : inspected.plan.files) {
      const CentralEntry& c = cd_[static_cast<size_t>(job.index)];
      if (std::optional<ReusedFile> copy = unchangedFile(job, c, byContent)) {
        copies_.push_back(std::move(*copy));
        continue;
      }
      if (Status s = toFetch(static_cast<size_t>(job.index), spans); !s) return s;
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
  std::optional<ReusedFile> unchangedFile(const FileJob& job, const CentralEntry& c, const ByContent& byContent) {
    auto holds = [&](const std::string& rel, const ManifestEntry& known) -> std::optional<ReusedFile> {
      if (known.size != job.size || known.crc != c.crc || !plainFoldersTo(rel)) return std::nullopt;
      fs::path old = base_.client / fromUtf8(rel).make_preferred();
      if (!unchangedOnDisk(old, known)) return std::nullopt;
      return ReusedFile{old, job.path, job.mode, known, rel, job.rel, static_cast<size_t>(job.index)};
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
  // once: the other entries that take it copy it, from its old place,
  // before the moves.
  void planMoves() {
    if (copies_.empty() || versionInUse(versionDir(appDir_, base_.version), clientExe_, InUseProbe::beforeMoves))
      return;
    std::set<fs::path> moved;
    for (ReusedFile& c : copies_) c.move = moved.insert(c.from).second;
  }

  // Only renames are left: the moves and the staging folder's rename into
  // place, journalled (delta_moves.h). Each old file to move was checked
  // by its CRC-32; one that changed since is still caught before its move.
  // The manifest is written before them, the moved files' size and time
  // read where they are now (a rename keeps both).
  Status moveAndPlace() {
    std::vector<deltamoves::Move> moves;
    std::map<std::string, fs::path> elsewhere;
    for (const ReusedFile& c : copies_) {
      if (fetched_[c.index]) continue;  // its old file did not hold its bytes
      if (!c.move) {
        ++copyCount_;
        continue;
      }
      Result<files::EntryStatus> st = files::entryStatus(c.from);
      if (!st) return st.takeError();
      moves.push_back({c.oldRel, c.newRel, c.entry.fileSize, c.entry.fileTime, st->mode, c.mode});
      elsewhere[c.newRel] = c.from;
    }
    moveCount_ = moves.size();
    recordManifest(manifestPath(appDir_, version_, year_), staging_, written_, elsewhere);
    manifestWritten_ = true;
    // The fetched and copied files and the manifest on the disk before the
    // journal: a run killed from here on can finish with renames alone.
    if (Status s = files::syncDurable(staging_); !s) return s;
    renames_.emplace(appDir_, base_.version, version_, year_, std::move(moves));
    // The end of the process (Cancel, the window closed) moves them back
    // before the staging folder goes.
    heldfiles::keepFolder(staging_, [r = &*renames_] { return r->undoAtExit(); });
    if (Status s = renames_->begin(); !s) return errorf("the old version could not be set aside: %w", s.error());
    if (Status s = renames_->finish(); !s) return s;
    heldfiles::releaseFolder(staging_);
    stagingMade_ = false;  // it is the client folder now
    return {};
  }

  // Whether every folder on the way to `rel` in the old client folder (and
  // that folder itself) is a plain folder, no link or junction.
  bool plainFoldersTo(std::string_view rel) {
    for (size_t pos = 0;;) {
      const size_t slash = rel.find('/', pos);
      const std::string folder(rel.substr(0, pos == 0 ? 0 : pos - 1));
      auto [it, fresh] = plainFolders_.try_emplace(folder, false);
      if (fresh) {
        Result<files::EntryStatus> st =
            files::entryStatus(folder.empty() ? base_.client : base_.client / fromUtf8(folder).make_preferred());
        it->second = st && st->kind == files::EntryStatus::folder;
      }
      if (!it->second) return false;
      if (slash == std::string_view::npos) return true;
      pos = slash + 1;
    }
  }

  Status makeStaging(const unzipparts::Plan& plan) {
    // A leftover of a killed run must not end up inside the new client.
    if (Status s = files::removeTree(staging_); !s) return s;
    if (Status s = files::makeDirs(staging_, dirMode); !s) return s;
    stagingMade_ = true;
    heldfiles::keepFolder(staging_);
    if (Result<uint64_t> free = zipfs::freeSpace(staging_); free && *free < need_)
      return Error(sformat("not enough disk space for it: need %s MB, %s MB free", megabytes(need_), megabytes(*free)));
    return unzipparts::makePlannedDirs(plan, staging_);
  }

  // The copies' end, the bar still filling while they go on.
  Status waitForCopies(ReuseCheck& copier) {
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

  // Fetches the plan's ranges; `copier`, while it runs, may have failed
  // meanwhile.
  Status fetchChanged(const FetchPlan& plan, ReuseCheck* copier) {
    return fetcher_.fetch(plan, [this] { showDone(); },
                          [copier]() -> std::optional<Error> { return copier ? copier->error() : std::nullopt; });
  }

  // The entries whose old file did not hold their bytes, fetched in one
  // more round by the same fetch.
  Status fetchLate(const std::vector<size_t>& late) {
    if (late.empty()) return {};
    log::filef("Reused files of the %s client that did not hold the new archive's bytes, fetched instead: %d\n",
               year_, late.size());
    std::vector<Span> spans;
    for (size_t index : late)
      if (Status s = toFetch(index, spans); !s) return s;
    return fetchChanged(fetcher_.plan(spans), nullptr);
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
  DeltaBase base_;
  fs::path staging_;
  bool stagingMade_ = false, manifestWritten_ = false;
  std::string downloading_ = sformat("Downloading %s client...", year_);

  Image image_;
  RangeFetcher fetcher_;
  uint64_t directoryStart_ = 0;  // where the archive's central directory begins
  uint64_t imageBytes_ = 0;      // of the tail and the directory
  std::vector<CentralEntry> cd_;
  std::vector<bool> fetched_;  // by directory index
  std::vector<uint64_t> offsets_;  // of the local headers, sorted
  std::vector<ReusedFile> copies_;
  std::map<std::string, bool> plainFolders_;  // of the old client, by relative path
  std::optional<deltamoves::Renames> renames_;
  FetchPlan plan_;
  WrittenEntries written_;
  size_t fileCount_ = 0, fetchCount_ = 0;
  size_t moveCount_ = 0, copyCount_ = 0;
  uint64_t treeBytes_ = 0, checkedBytes_ = 0, shownBytes_ = 0, need_ = 0;
  const ReuseCheck* copier_ = nullptr;
  float shown_ = 0;
};

}  // namespace

DeltaResult deltaUpdate(const SetupServer& server, const fs::path& appDir, std::string_view version,
                        std::string_view year, std::string_view lane, std::string_view clientExe,
                        const ProgressCallback& report) {
  std::optional<Error> damaged;
  std::optional<DeltaBase> base = findDeltaBase(appDir, version, year, damaged);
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
  if (s) return {true, delta.shown(), std::nullopt};
  // The end of the process has undone it and takes the staging folder.
  if (delta.cancelled()) return {false, delta.shown(), s.error()};
  if (Status undone = delta.undo(); !undone) {
    log::filef("Delta update of the %s client failed: %s\n", year, s.error().message());
    return {false, delta.shown(),
            errorf("failed to update the %s client (the next run finishes or undoes it): %w", year, undone.error())};
  }
  delta.discard();
  log::filef("Delta update of the %s client not used, downloading it whole: %s\n", year, s.error().message());
  return {false, delta.shown(), std::nullopt};
}

}  // namespace quastel
