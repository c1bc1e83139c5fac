#include "install/delta_reuse.h"

#include <algorithm>
#include <utility>

#include "core/file.h"
#include "core/file_copy.h"
#include "core/format.h"
#include "core/paths.h"
#include "install/client_install.h"
#include "install/version_store.h"
#include "zip/unzip_parts.h"
#include "zip/zip_fs.h"

namespace quastel::deltareuse {

std::optional<DeltaBase> findDeltaBase(const fs::path& appDir, std::string_view version, std::string_view year,
                                       std::optional<Error>& damaged) {
  struct Candidate {
    std::string version;
    int64_t time;
  };
  std::vector<Candidate> candidates;
  auto kind = [](const fs::path& path) {
    Result<files::EntryStatus> st = files::entryStatus(path);
    return st ? st->kind : files::EntryStatus::missing;
  };
  std::error_code ec;
  fs::directory_iterator it(fs::path(files::systemPath(versionStoreDir(appDir))), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = toUtf8(it->path().filename());
    // A client folder that is a link (or lies in one) is nothing to take
    // files from.
    if (name == version || kind(versionDir(appDir, name)) != files::EntryStatus::folder ||
        kind(clientDir(appDir, name, year)) != files::EntryStatus::folder)
      continue;
    Result<files::EntryStatus> manifest = files::entryStatus(manifestPath(appDir, name, year));
    if (manifest && manifest->kind == files::EntryStatus::file) candidates.push_back({name, manifest->time});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  for (const auto& c : candidates) {
    Result<InstallManifest> manifest = readManifest(manifestPath(appDir, c.version, year));
    if (!manifest) {
      if (!damaged) damaged = manifest.error();
      continue;
    }
    return DeltaBase{c.version, clientDir(appDir, c.version, year), std::move(*manifest)};
  }
  return std::nullopt;
}

bool unchangedOnDisk(const fs::path& path, const ManifestEntry& entry) {
  Result<files::EntryStatus> st = files::entryStatus(path);
  return st && st->kind == files::EntryStatus::file && st->size == entry.fileSize && st->time == entry.fileTime;
}


ReuseCheck::ReuseCheck(const std::vector<ReusedFile>& copies) : copies_(copies), mismatched_(copies.size(), false) {
  const unsigned threads = std::min<unsigned>(maxCopyThreads, zipfs::availableCores());
  threads_ = startThreads(static_cast<unsigned>(std::min<size_t>(threads, copies.size())),
                          [this](unsigned) { work(); });
  if (threads_.empty()) work();
}

Result<uint32_t> ReuseCheck::crcOf(const fs::path& path, std::vector<unsigned char>& buffer) {
  Result<files::File> file = files::openRead(path);
  if (!file) return file.takeError();
  uint32_t crc = 0;
  for (;;) {
    Result<size_t> got = file->read(reinterpret_cast<char*>(buffer.data()), buffer.size());
    if (!got) return got.takeError();
    if (*got == 0) return crc;
    crc = unzipparts::updateCrc(crc, buffer.data(), *got);
  }
}

void ReuseCheck::work() {
  std::vector<unsigned char> buffer(bufferSize);
  while (!failure_.stopped()) {
    const size_t i = next_++;
    if (i >= copies_.size()) break;
    const ReusedFile& c = copies_[i];
    std::optional<Error> failure;
    Result<uint32_t> crc = crcOf(c.from, buffer);
    if (!crc || *crc != c.entry.crc) {
      mismatched_[i] = true;  // unreadable or other bytes: fetched
    } else if (!c.move) {
      if (Result<bool> cloned = files::copyOrClone(c.from, c.to, c.mode); !cloned)
        failure = errorf("copying an unchanged file failed: %w", cloned.error());
      else if (!unchangedOnDisk(c.from, c.entry))
        failure = Error(sformat("%s changed while it was copied", c.from));
    }
    if (failure) {
      failure_.set(std::move(*failure));
      break;
    }
    bytes_ += c.entry.size;
  }
  ++finished_;
}

}  // namespace quastel::deltareuse
