#include "install/unzip.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <zip.h>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "install/install_fs.h"

namespace quastel {

namespace {

namespace fs = std::filesystem;

// Big enough that a large entry costs few system calls, small enough that a
// worker per core stays well inside the memory the installer may use.
constexpr size_t bufferSize = size_t{512} << 10;
// Below this much data one thread is quicker than starting more.
constexpr zip_uint64_t parallelThreshold = zip_uint64_t{4} << 20;
// Past this many writers the kernel's page-cache and file-creation locks eat
// the gain (measured on 15 cores: 8 workers 0.31 s, 15 workers 0.42 s for
// 300 MB in 3,300 files).
constexpr unsigned maxWorkers = 8;

constexpr zip_uint8_t opsysOsX = 19;
constexpr zip_uint32_t dosReadOnly = 0x01;
constexpr zip_uint32_t dosDirectory = 0x10;
// 7-Zip marks Unix permission bits in the high half this way.
constexpr zip_uint32_t sevenZipUnixExtension = 0x8000;
constexpr unsigned unixTypeMask = 0170000, unixDir = 0040000, unixLink = 0120000;

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileJob {
  zip_uint64_t index;
  std::string name;  // as recorded, for messages
  fs::path path;
  unsigned mode;
  zip_uint64_t size;
};

struct PlannedDir {
  std::string rel;
  bool holdsFiles = false;  // a failure to make it fails the extraction
};

struct Plan {
  std::map<std::string, PlannedDir> dirs;  // by path key: parents first
  std::vector<FileJob> files;
  zip_uint64_t totalBytes = 0;
};

Error outsideError(std::string_view name) {
  return Error(sformat("archive entry \"%s\" leads outside the target folder", name));
}

// The relative path an entry name stands for, "/"-separated, or an error when
// it would not lie inside the target folder. Empty means the target itself.
Result<std::string> relativePath(std::string_view name) {
  bool backslash = installfs::backslashIsSeparator();
  auto isSep = [&](char c) { return c == '/' || (backslash && c == '\\'); };
  if (!name.empty() && isSep(name.front())) return outsideError(name);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !isSep(name[i])) continue;
    std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return outsideError(name);
      parts.pop_back();
      continue;
    }
    // Drive letters ("C:x") and the like end up here on Windows.
    if (!installfs::nameElementAllowed(part))
      return Error(sformat("archive entry \"%s\" has a name this system cannot hold as it is", name));
    parts.push_back(part);
  }
  std::string rel;
  for (auto part : parts) {
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

struct EntryKind {
  bool dir;
  unsigned mode;  // permission bits for a file
};

EntryKind entryKind(zip_t* za, zip_uint64_t index, std::string_view name) {
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) attrs = 0;
  bool nameIsDir = name.ends_with('/') || (installfs::backslashIsSeparator() && name.ends_with('\\'));
  unsigned unixMode = attrs >> 16;
  bool unix = unixMode != 0 && (opsys == ZIP_OPSYS_UNIX || opsys == opsysOsX ||
                                (attrs & sevenZipUnixExtension));
  if (unix) {
    unsigned type = unixMode & unixTypeMask;
    // A link is written as a plain file holding its text; its own bits say
    // nothing about the file it becomes.
    if (type == unixLink) return {nameIsDir, 0666};
    return {nameIsDir || type == unixDir, unixMode & 0777};
  }
  return {nameIsDir || (attrs & dosDirectory), (attrs & dosReadOnly) ? 0444u : 0666u};
}

void addParents(Plan& plan, const std::string& rel, bool includeSelf) {
  bool holdsFiles = !includeSelf;
  size_t end = includeSelf ? rel.size() : rel.rfind('/');
  if (end == std::string::npos || end == 0) return;
  for (size_t pos = 0;;) {
    size_t slash = rel.find('/', pos);
    size_t upto = (slash == std::string::npos || slash > end) ? end : slash;
    std::string dir = rel.substr(0, upto);
    auto it = plan.dirs.try_emplace(installfs::pathKey(dir), PlannedDir{dir}).first;
    it->second.holdsFiles |= holdsFiles;
    if (upto == end) return;
    pos = slash + 1;
  }
}

// Reads every entry's name and kind and decides what to write, before anything
// is written: a bad name anywhere fails the archive as a whole.
Result<Plan> makePlan(zip_t* za, const fs::path& target) {
  Plan plan;
  zip_int64_t count = zip_get_num_entries(za, 0);
  std::map<std::string, size_t> fileByKey;  // a later entry of the same name wins
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return Error(sformat("read archive entry %d: %s", i, zip_strerror(za)));
    std::string_view name = st.name;
    auto rel = relativePath(name);
    if (!rel) return rel.takeError();
    EntryKind kind = entryKind(za, index, name);
    if (kind.dir) {
      addParents(plan, *rel, true);
      continue;
    }
    if (rel->empty()) return outsideError(name);
    addParents(plan, *rel, false);
    zip_uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // Entry names use '/': the system's own separator keeps paths in
    // messages readable on Windows.
    FileJob job{index, std::string(name), target / fromUtf8(*rel).make_preferred(), kind.mode, size};
    auto [it, fresh] = fileByKey.try_emplace(installfs::pathKey(*rel), plan.files.size());
    if (fresh) {
      plan.files.push_back(std::move(job));
    } else {
      plan.files[it->second] = std::move(job);
    }
  }
  for (const auto& [key, slot] : fileByKey) {
    if (plan.dirs.contains(key))
      return Error(sformat("archive entry \"%s\" is both a file and a folder", plan.files[slot].name));
  }
  for (const auto& f : plan.files) plan.totalBytes += f.size;
  // Largest first: the long entries start at once and the small ones fill
  // the gaps at the end.
  std::stable_sort(plan.files.begin(), plan.files.end(),
                   [](const FileJob& a, const FileJob& b) { return a.size > b.size; });
  return plan;
}

Status extractFile(zip_t* za, const FileJob& job, char* buffer) {
  auto out = files::createOrTruncate(job.path, {.mode = job.mode});
  if (!out) return out.takeError();
  zip_file_t* zf = zip_fopen_index(za, job.index, 0);
  if (!zf) return Error(sformat("open archive entry \"%s\": %s", job.name, zip_strerror(za)));
  std::optional<Error> failure;
  zip_uint64_t total = 0;
  for (;;) {
    // libzip checks the entry's CRC when the data ends and fails this read.
    zip_int64_t n = zip_fread(zf, buffer, bufferSize);
    if (n < 0) {
      failure = Error(sformat("read archive entry \"%s\": %s", job.name, zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (auto s = out->write(std::string_view(buffer, static_cast<size_t>(n))); !s) {
      failure = s.takeError();
      break;
    }
  }
  if (!failure && total != job.size)
    failure = Error(sformat("read archive entry \"%s\": %d bytes instead of %d", job.name,
                            static_cast<uint64_t>(total), static_cast<uint64_t>(job.size)));
  Status closed = out->close();
  int zipClosed = zip_fclose(zf);
  if (failure) return *failure;
  if (!closed) return closed;
  if (zipClosed != 0) {
    zip_error_t e;
    zip_error_init_with_code(&e, zipClosed);
    Error err(sformat("read archive entry \"%s\": %s", job.name, zip_error_strerror(&e)));
    zip_error_fini(&e);
    return err;
  }
  return {};
}

// Runs the jobs on `workers` threads, each with its own handle on the archive
// (a libzip handle is not to be shared between threads). `first` is already
// open and serves the calling thread.
Status extractAll(const fs::path& archive, Archive first, const Plan& plan, unsigned workers) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::optional<Error> error;
  auto fail = [&](Error e) {
    std::lock_guard lock(errorLock);
    if (!error) error = std::move(e);
    failed = true;
  };
  auto work = [&](zip_t* za) {
    auto buffer = std::make_unique<char[]>(bufferSize);
    while (!failed) {
      size_t i = next++;
      if (i >= plan.files.size()) return;
      if (auto s = extractFile(za, plan.files[i], buffer.get()); !s) fail(s.takeError());
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back([&] {
        auto za = installfs::openArchive(archive);
        if (!za) {
          fail(za.takeError());
          return;
        }
        Archive own(*za);
        work(own.get());
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  work(first.get());
  for (auto& t : threads) t.join();
  if (error) return *error;
  return {};
}

}  // namespace

Status unzipToDir(const fs::path& archive, const fs::path& target) {
  auto opened = installfs::openArchive(archive);
  if (!opened) return opened.takeError();
  Archive za(*opened);

  auto plan = makePlan(za.get(), target);
  if (!plan) return plan.takeError();

  if (Status made = files::makeDirs(target); !made) return made;
  // Folders first, on this thread, parents before children; the workers then
  // only create files in folders that exist.
  // A folder entry that cannot be made is passed over; a folder that files
  // go into fails the extraction.
  for (const auto& [key, dir] : plan->dirs) {
    Status s = files::makeDirs(target / fromUtf8(dir.rel).make_preferred());
    if (!s && dir.holdsFiles) return s;
  }

  unsigned workers = 1;
  if (plan->totalBytes >= parallelThreshold) {
    workers = std::min<unsigned>({installfs::availableCores(), maxWorkers,
                                  static_cast<unsigned>(std::min<size_t>(plan->files.size(), maxWorkers))});
    workers = std::max(workers, 1u);
  }
  return extractAll(archive, std::move(za), *plan, workers);
}

}  // namespace quastel
