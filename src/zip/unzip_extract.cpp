// Extraction of the complete archive file through libzip: the folders of
// the plan, then its files on parallel workers.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/format.h"
#include "core/paths.h"
#include "core/workers.h"
#include "zip/unzip.h"
#include "zip/unzip_parts.h"
#include "zip/zip_fs.h"

namespace quastel {

namespace unzipparts {

namespace {

// Big enough that a large entry costs few system calls, small enough that a
// worker per core stays well inside the memory the installer may use.
constexpr size_t bufferSize = size_t{512} << 10;
// Below this much data one thread is quicker than starting more.
constexpr zip_uint64_t parallelThreshold = zip_uint64_t{4} << 20;
// Past this many writers the kernel's page-cache and file-creation locks eat
// the gain (measured on 15 cores: 8 workers 0.31 s, 15 workers 0.42 s for
// 300 MB in 3,300 files).
constexpr unsigned maxWorkers = 8;

Status extractFile(zip_t* za, const FileJob& job, char* buffer) {
  auto out = files::createOrTruncate(job.path, {.mode = job.mode, .durable = true});
  if (!out) return out.takeError();
  zip_file_t* zf = zip_fopen_index(za, job.index, 0);
  if (!zf) return Error(sformat("open archive entry \"%s\": %s", shownName(job.name), zip_strerror(za)));
  std::optional<Error> failure;
  zip_uint64_t total = 0;
  for (;;) {
    // libzip checks the entry's CRC when the data ends and fails this read.
    zip_int64_t n = zip_fread(zf, buffer, bufferSize);
    if (n < 0) {
      failure = Error(sformat("read archive entry \"%s\": %s", shownName(job.name), zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    // An entry that yields more than it declared stops here, before the
    // excess is written.
    if (total > job.size) {
      failure = tooLongError(job.name, job.size);
      break;
    }
    if (auto s = out->write(std::string_view(buffer, static_cast<size_t>(n))); !s) {
      failure = s.takeError();
      break;
    }
  }
  if (!failure && total != job.size)
    failure = Error(sformat("read archive entry \"%s\": %d bytes instead of %d", shownName(job.name),
                            static_cast<uint64_t>(total), static_cast<uint64_t>(job.size)));
  // The extracted file is complete here.
  Status closed = out->close();
  int zipClosed = zip_fclose(zf);
  if (failure) return *failure;
  if (!closed) return closed;
  if (zipClosed != 0) {
    zip_error_t e;
    zip_error_init_with_code(&e, zipClosed);
    Error err(sformat("read archive entry \"%s\": %s", shownName(job.name), zip_error_strerror(&e)));
    zip_error_fini(&e);
    return err;
  }
  return {};
}

// The process's umask (which the files' creation honours), so bits set later
// match bits given at creation. Linux shows it in /proc; elsewhere the
// usual value.
unsigned processUmask() {
  static const unsigned mask = [] {
    auto status = files::readWholeFile("/proc/self/status", 64 * 1024);
    if (!status) return 022u;
    const size_t at = status->find("\nUmask:");
    if (at == std::string::npos) return 022u;
    return static_cast<unsigned>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  }();
  return mask;
}

}  // namespace

unsigned workersFor(uint64_t bytes, size_t files) {
  if (bytes < parallelThreshold) return 1;
  unsigned w = std::min<unsigned>({zipfs::availableCores(), maxWorkers,
                                   static_cast<unsigned>(std::min<size_t>(files, maxWorkers))});
  return std::max(w, 1u);
}

Status extractAll(const ArchiveFile& archive, zip_t* first, const std::vector<FileJob>& files, unsigned workers) {
  std::atomic<size_t> next{0};
  FirstError failure;
  auto work = [&](zip_t* za) {
    auto buffer = std::make_unique<char[]>(bufferSize);
    while (!failure.stopped()) {
      size_t i = next++;
      if (i >= files.size()) return;
      if (auto s = extractFile(za, files[i], buffer.get()); !s) failure.set(s.takeError());
    }
  };
  std::vector<std::thread> threads = startThreads(workers > 1 ? workers - 1 : 0, [&](unsigned) {
    auto za = openArchive(archive);
    if (!za) {
      failure.set(za.takeError());
      return;
    }
    Archive own(*za);
    work(own.get());
  });
  work(first);
  for (auto& t : threads) t.join();
  if (std::optional<Error> e = failure.get()) return *e;
  return {};
}

Status makePlannedDirs(const Plan& plan, const fs::path& target, const std::vector<bool>* made) {
  if (Status s = files::makeDirs(target); !s) return s;
  // Parents come before their children in the tree.
  for (uint32_t n = 1; n < plan.dirs.size(); ++n) {
    if (made && (*made)[n]) continue;
    Status s = files::makeDirs(target / fromUtf8(plan.dirs.relative(n)).make_preferred());
    // A folder entry that cannot be made is passed over; a folder that files
    // go into fails the extraction.
    if (!s && plan.dirs[n].holdsFiles) return s;
  }
  return {};
}

Status applyMode(const fs::path& path, unsigned mode) {
  const unsigned mask = ~processUmask() & 0777;
  if ((mode & mask) == (streamedMode & mask)) return {};  // as it was made
  std::error_code ec;
  fs::permissions(files::longPath(path), static_cast<fs::perms>(mode & mask), ec);
  if (ec) return pathError("chmod", path, ec);
  return {};
}

}  // namespace unzipparts

Status unzipToDir(const fs::path& archive, const fs::path& target, const BeforeWriting& beforeWriting,
                  WrittenEntries* written) {
  using namespace unzipparts;
  auto inspected = inspect(archive, target);
  if (!inspected) return inspected.takeError();
  const Plan& plan = inspected->plan;
  if (beforeWriting) {
    uint64_t need = 0;
    for (const auto& f : plan.files) need += blocksOf(f.size);
    if (Status s = beforeWriting(need, 0); !s) return s;
  }
  if (Status s = makePlannedDirs(plan, target); !s) return s;
  Status s = extractAll(archive, inspected->za.get(), plan.files, workersFor(plan.totalBytes, plan.files.size()));
  if (s && written) *written = writtenEntries(*inspected);
  return s;
}

}  // namespace quastel
