#include "install/unzip.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <zip.h>
#include <zlib.h>
#ifdef QUASTEL_LIBDEFLATE
#include <libdeflate.h>
#endif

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
// The streaming workers hold an input and an output buffer each; an entry
// whose data and content both fit is inflated whole (libdeflate), a larger
// one through zlib's stream.
constexpr size_t streamBufferSize = size_t{1} << 20;
// Below this much data one thread is quicker than starting more.
constexpr zip_uint64_t parallelThreshold = zip_uint64_t{4} << 20;
// Past this many writers the kernel's page-cache and file-creation locks eat
// the gain (measured on 15 cores: 8 workers 0.31 s, 15 workers 0.42 s for
// 300 MB in 3,300 files).
constexpr unsigned maxWorkers = 8;
// The streaming extraction keeps up with a loopback download (250 MB in
// 0.35 s) with 3 or 4 workers; 8 were no faster (0.56-0.74 s against
// 0.51-0.70 s on 15 cores) and held 8 MB more.
constexpr unsigned maxStreamWorkers = 4;

// The most a deflate stream can expand: 258 bytes for each 2-bit code after
// the first, about 1032:1, plus a little for a tiny stream's block headers.
constexpr uint64_t deflateMaxRatio = 1032;
constexpr uint64_t deflateSlack = 4096;
constexpr uint64_t blockSize = 4096;

constexpr zip_uint8_t opsysOsX = 19;
constexpr zip_uint32_t dosReadOnly = 0x01;
constexpr zip_uint32_t dosDirectory = 0x10;
// 7-Zip marks Unix permission bits in the high half this way.
constexpr zip_uint32_t sevenZipUnixExtension = 0x8000;
constexpr unsigned unixTypeMask = 0170000, unixDir = 0040000, unixLink = 0120000;
// What a streamed file is created with; finish() sets the recorded bits.
constexpr unsigned streamedMode = 0666;

constexpr uint32_t localHeaderSig = 0x04034b50, centralHeaderSig = 0x02014b50,
                   endSig = 0x06054b50, end64Sig = 0x06064b50, end64LocatorSig = 0x07064b50;
constexpr size_t localHeaderSize = 30, centralHeaderSize = 46, endSize = 22;
constexpr uint16_t flagEncrypted = 0x0001, flagDescriptor = 0x0008;
constexpr uint16_t methodStored = 0, methodDeflate = 8;
constexpr uint16_t zip64ExtraId = 0x0001;
constexpr uint32_t u32Max = 0xffffffff;

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Reads a file at given offsets through a handle of its own; the file may
// still be growing (another handle writes it), and others may still delete
// it (the download's own clean-up on Cancel).
class FileReader {
 public:
  explicit FileReader(const fs::path& path) { open(path); }
  bool open(const fs::path& path) {
    if (Result<files::File> f = files::openRead(path); f) file_ = std::move(*f);
    return file_.isOpen();
  }
  bool isOpen() const { return file_.isOpen(); }
  // Up to `n` bytes at `offset`; the count read.
  size_t readAt(uint64_t offset, void* data, size_t n) {
    size_t done = 0;
    while (done < n) {
      Result<size_t> got = file_.readAt(offset + done, static_cast<char*>(data) + done, n - done);
      if (!got || *got == 0) break;
      done += *got;
    }
    return done;
  }
  bool readExactly(uint64_t offset, void* data, size_t n) { return readAt(offset, data, n) == n; }

 private:
  files::File file_;
};

struct FileJob {
  zip_uint64_t index;
  std::string name;  // as recorded, for messages
  std::string key;   // installfs::pathKey of the relative path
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

Error tooLongError(std::string_view name, uint64_t size) {
  return Error(sformat("archive entry \"%s\" holds more than its recorded %d bytes", name, size));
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

bool nameIsDir(std::string_view name) {
  return name.ends_with('/') || (installfs::backslashIsSeparator() && name.ends_with('\\'));
}

struct EntryKind {
  bool dir;
  unsigned mode;  // permission bits for a file
};

EntryKind entryKind(zip_t* za, zip_uint64_t index, std::string_view name) {
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) attrs = 0;
  bool dirName = nameIsDir(name);
  unsigned unixMode = attrs >> 16;
  bool unix = unixMode != 0 && (opsys == ZIP_OPSYS_UNIX || opsys == opsysOsX ||
                                (attrs & sevenZipUnixExtension));
  if (unix) {
    unsigned type = unixMode & unixTypeMask;
    // A link is written as a plain file holding its text; its own bits say
    // nothing about the file it becomes.
    if (type == unixLink) return {dirName, 0666};
    return {dirName || type == unixDir, unixMode & 0777};
  }
  return {dirName || (attrs & dosDirectory), (attrs & dosReadOnly) ? 0444u : 0666u};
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
  if (count < 0 || static_cast<uint64_t>(count) > maxArchiveEntries)
    return Error(sformat("archive has %d entries, more than the %d an archive may hold", count,
                         maxArchiveEntries));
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
    std::string key = installfs::pathKey(*rel);
    // Entry names use '/': the system's own separator keeps paths in
    // messages readable on Windows.
    FileJob job{index, std::string(name), key, target / fromUtf8(*rel).make_preferred(), kind.mode, size};
    auto [it, fresh] = fileByKey.try_emplace(key, plan.files.size());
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

// ---------------------------------------------------------------- the central directory

// One entry of the central directory as recorded, read by our own parser:
// libzip does not tell where an entry's data lies.
struct CentralEntry {
  std::string name;  // the recorded bytes
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t compSize = 0, size = 0, headerOffset = 0;
};

Error layoutError(std::string_view what) {
  return Error(sformat("archive central directory cannot be read: %s", what));
}

Result<std::vector<CentralEntry>> readCentralDirectory(FileReader& in, uint64_t fileSize) {
  // The end record: the last signature within its 22 bytes plus the
  // longest comment from the end.
  const uint64_t tail = std::min<uint64_t>(fileSize, endSize + 0xffff);
  std::vector<unsigned char> buf(static_cast<size_t>(tail));
  if (!in.readExactly(fileSize - tail, buf.data(), buf.size())) return layoutError("short file");
  std::optional<size_t> at;
  for (size_t i = buf.size() >= endSize ? buf.size() - endSize + 1 : 0; i-- > 0;) {
    if (le32(&buf[i]) == endSig) {
      at = i;
      break;
    }
  }
  if (!at) return layoutError("no end record");
  const unsigned char* e = &buf[*at];
  uint64_t endOffset = fileSize - tail + *at;
  uint64_t count = le16(e + 10), cdSize = le32(e + 12), cdOffset = le32(e + 16);
  if (count == 0xffff || cdSize == u32Max || cdOffset == u32Max) {
    unsigned char loc[20], e64[56];
    if (endOffset < sizeof loc || !in.readExactly(endOffset - sizeof loc, loc, sizeof loc) ||
        le32(loc) != end64LocatorSig)
      return layoutError("no zip64 end record");
    uint64_t off64 = le64(loc + 8);
    if (!in.readExactly(off64, e64, sizeof e64) || le32(e64) != end64Sig)
      return layoutError("no zip64 end record");
    count = le64(e64 + 32);
    cdSize = le64(e64 + 40);
    cdOffset = le64(e64 + 48);
  }
  if (count > maxArchiveEntries)
    return Error(sformat("archive has %d entries, more than the %d an archive may hold", count,
                         maxArchiveEntries));
  if (cdOffset > fileSize || cdSize > fileSize - cdOffset) return layoutError("out of the file");
  std::vector<unsigned char> cd(static_cast<size_t>(cdSize));
  if (!in.readExactly(cdOffset, cd.data(), cd.size())) return layoutError("short file");
  std::vector<CentralEntry> out;
  out.reserve(static_cast<size_t>(count));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < centralHeaderSize || le32(&cd[pos]) != centralHeaderSig)
      return layoutError("bad entry header");
    const unsigned char* h = &cd[pos];
    CentralEntry c;
    c.flags = le16(h + 8);
    c.method = le16(h + 10);
    c.crc = le32(h + 16);
    c.compSize = le32(h + 20);
    c.size = le32(h + 24);
    size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    c.headerOffset = le32(h + 42);
    if (cd.size() - pos - centralHeaderSize < nameLen + extraLen + commentLen)
      return layoutError("entry out of the directory");
    c.name.assign(reinterpret_cast<const char*>(h + centralHeaderSize), nameLen);
    const unsigned char* x = h + centralHeaderSize + nameLen;
    for (size_t xp = 0; xp + 4 <= extraLen;) {
      uint16_t id = le16(x + xp), len = le16(x + xp + 2);
      if (xp + 4 + len > extraLen) break;
      if (id == zip64ExtraId) {
        const unsigned char* v = x + xp + 4;
        size_t left = len;
        auto take = [&](uint64_t& field) {
          if (field != u32Max) return true;
          if (left < 8) return false;
          field = le64(v);
          v += 8;
          left -= 8;
          return true;
        };
        if (!take(c.size) || !take(c.compSize) || !take(c.headerOffset))
          return layoutError("short zip64 field");
      }
      xp += 4 + len;
    }
    pos += centralHeaderSize + nameLen + extraLen + commentLen;
    out.push_back(std::move(c));
  }
  return out;
}

// The limits of the archive as a whole; `cd` is in central-directory order.
Status checkLimits(FileReader& in, const std::vector<CentralEntry>& cd, uint64_t fileSize) {
  uint64_t total = 0;
  struct Span {
    uint64_t begin, end;
    size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(cd.size());
  for (size_t i = 0; i < cd.size(); ++i) {
    const CentralEntry& c = cd[i];
    if (c.method == methodStored && c.size != c.compSize)
      return Error(sformat("archive entry \"%s\" is stored in %d bytes but declares %d", c.name,
                           c.compSize, c.size));
    if (c.size > c.compSize * deflateMaxRatio + deflateSlack)
      return Error(sformat("archive entry \"%s\" declares %d bytes, more than its %d compressed bytes "
                           "can hold",
                           c.name, c.size, c.compSize));
    total += c.size;
    // The entry's bytes: its local header (whose own name and extra field
    // lengths count) and its data.
    uint64_t header = localHeaderSize + c.name.size();
    unsigned char lh[localHeaderSize];
    if (in.readExactly(c.headerOffset, lh, sizeof lh) && le32(lh) == localHeaderSig)
      header = localHeaderSize + le16(lh + 26) + le16(lh + 28);
    if (c.headerOffset > fileSize || c.compSize > fileSize)
      return Error(sformat("archive entry \"%s\" lies outside the archive", c.name));
    spans.push_back({c.headerOffset, c.headerOffset + header + c.compSize, i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end)
      return Error(sformat("archive entries \"%s\" and \"%s\" share their data",
                           cd[spans[i - 1].index].name, cd[spans[i].index].name));
  }
  if (total > fileSize * deflateMaxRatio + deflateSlack * cd.size())
    return Error(sformat("archive entries add up to %d bytes, more than its %d bytes can hold", total,
                         fileSize));
  return {};
}

// The archive, opened and judged: its plan and its central directory.
struct Inspected {
  Archive za;
  Plan plan;
  std::vector<CentralEntry> cd;
};

Result<Inspected> inspect(const fs::path& archive, const fs::path& target) {
  auto opened = installfs::openArchive(archive);
  if (!opened) return opened.takeError();
  Inspected out{Archive(*opened), {}, {}};
  auto plan = makePlan(out.za.get(), target);
  if (!plan) return plan.takeError();
  out.plan = std::move(*plan);
  FileReader in(archive);
  std::error_code ec;
  uint64_t fileSize = fs::file_size(archive, ec);
  if (ec || !in.isOpen()) return pathError("open", archive, ec);
  auto cd = readCentralDirectory(in, fileSize);
  if (!cd) return cd.takeError();
  if (cd->size() != static_cast<size_t>(zip_get_num_entries(out.za.get(), 0)))
    return layoutError("entry count differs from the end record's");
  if (Status s = checkLimits(in, *cd, fileSize); !s) return s.takeError();
  out.cd = std::move(*cd);
  return out;
}

uint64_t blocksOf(uint64_t size) { return (size + blockSize - 1) / blockSize * blockSize; }

// ---------------------------------------------------------------- writing from libzip

Status extractFile(zip_t* za, const FileJob& job, char* buffer) {
  auto out = files::createOrTruncate(job.path, {.mode = job.mode, .durable = true});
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

unsigned workersFor(uint64_t bytes, size_t files) {
  if (bytes < parallelThreshold) return 1;
  unsigned w = std::min<unsigned>({installfs::availableCores(), maxWorkers,
                                   static_cast<unsigned>(std::min<size_t>(files, maxWorkers))});
  return std::max(w, 1u);
}

// Runs the jobs on `workers` threads, each with its own handle on the archive
// (a libzip handle is not to be shared between threads). `first` is already
// open and serves the calling thread.
Status extractAll(const fs::path& archive, zip_t* first, const std::vector<FileJob>& files,
                  unsigned workers) {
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
      if (i >= files.size()) return;
      if (auto s = extractFile(za, files[i], buffer.get()); !s) fail(s.takeError());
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
  work(first);
  for (auto& t : threads) t.join();
  if (error) return *error;
  return {};
}

// Folders first, on this thread, parents before children; the workers then
// only create files in folders that exist. A folder entry that cannot be
// made is passed over; a folder that files go into fails the extraction.
Status makePlannedDirs(const Plan& plan, const fs::path& target, const std::set<std::string>& made = {}) {
  if (Status s = files::makeDirs(target); !s) return s;
  for (const auto& [key, dir] : plan.dirs) {
    if (made.contains(key)) continue;
    Status s = files::makeDirs(target / fromUtf8(dir.rel).make_preferred());
    if (!s && dir.holdsFiles) return s;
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

Status applyMode(const fs::path& path, unsigned mode) {
  const unsigned mask = ~processUmask() & 0777;
  if ((mode & mask) == (streamedMode & mask)) return {};  // as it was made
  std::error_code ec;
  fs::permissions(path, static_cast<fs::perms>(mode & mask), ec);
  if (ec) return pathError("chmod", path, ec);
  return {};
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

Status unzipToDir(const fs::path& archive, const fs::path& target, const BeforeWriting& beforeWriting) {
  auto inspected = inspect(archive, target);
  if (!inspected) return inspected.takeError();
  const Plan& plan = inspected->plan;
  if (beforeWriting) {
    uint64_t need = 0;
    for (const auto& f : plan.files) need += blocksOf(f.size);
    if (Status s = beforeWriting(need, 0); !s) return s;
  }
  if (Status s = makePlannedDirs(plan, target); !s) return s;
  return extractAll(archive, inspected->za.get(), plan.files, workersFor(plan.totalBytes, plan.files.size()));
}

// ---------------------------------------------------------------- streaming

namespace {

// One entry as its local header gives it, written while the archive arrives.
struct Streamed {
  std::string name;  // the recorded bytes
  std::string key;
  fs::path path;
  uint64_t headerOffset = 0, dataOffset = 0, compSize = 0, size = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  bool written = false;  // set by its worker: data, size and CRC as the header says
};

struct LocalHeader {
  uint64_t offset = 0, dataOffset = 0, compSize = 0, size = 0;
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  std::string name;
};

// Writes one streamed entry from the file; false when anything disagrees
// with its header or the write fails (`diskFailed` then says so).
#ifdef QUASTEL_LIBDEFLATE
struct InflaterFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Inflater = std::unique_ptr<libdeflate_decompressor, InflaterFree>;
Inflater makeInflater() { return Inflater(libdeflate_alloc_decompressor()); }
// libdeflate's CRC-32 uses the CPU's carry-less multiply: several times zlib's.
uint32_t updateCrc(uint32_t crc, const unsigned char* data, size_t n) {
  return libdeflate_crc32(crc, data, n);
}
#else
struct libdeflate_decompressor {};
struct InflaterFree {
  void operator()(libdeflate_decompressor*) const {}
};
using Inflater = std::unique_ptr<libdeflate_decompressor, InflaterFree>;
Inflater makeInflater() { return nullptr; }
uint32_t updateCrc(uint32_t crc, const unsigned char* data, size_t n) {
  return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
}
#endif

// `inflater` (libdeflate's, may be null) inflates entries that fit the
// buffers whole.
bool writeStreamed(FileReader& in, Streamed& e, unsigned char* inBuf, unsigned char* outBuf,
                   [[maybe_unused]] libdeflate_decompressor* inflater, bool& diskFailed) {
  auto out = files::createOrTruncate(e.path, {.mode = streamedMode, .durable = true});
  if (!out) {
    diskFailed = true;
    return false;
  }
  uint32_t crc = 0;
  uint64_t produced = 0, consumed = 0;
  bool ok = true;
  auto emit = [&](const unsigned char* data, size_t n) {
    produced += n;
    if (produced > e.size) return false;  // stops the moment it yields more
    crc = updateCrc(crc, data, n);
    if (!out->write(std::string_view(reinterpret_cast<const char*>(data), n))) {
      diskFailed = true;
      return false;
    }
    return true;
  };
#ifdef QUASTEL_LIBDEFLATE
  if (e.method == methodDeflate && e.compSize <= streamBufferSize && e.size <= streamBufferSize) {
    size_t got = 0, used = 0;
    auto compSize = static_cast<size_t>(e.compSize), size = static_cast<size_t>(e.size);
    ok = inflater && in.readExactly(e.dataOffset, inBuf, compSize) &&
         libdeflate_deflate_decompress_ex(inflater, inBuf, compSize, outBuf, size, &used, &got) ==
             LIBDEFLATE_SUCCESS &&
         used == compSize && got == size;
    if (ok) {
      produced = got;
      if (libdeflate_crc32(0, outBuf, got) != e.crc) ok = false;
      if (ok && got > 0 && !out->write(std::string_view(reinterpret_cast<const char*>(outBuf), got))) {
        diskFailed = true;
        ok = false;
      }
      crc = e.crc;
    }
  } else
#endif
  if (e.method == methodStored) {
    while (ok && consumed < e.compSize) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(streamBufferSize, e.compSize - consumed));
      if (!in.readExactly(e.dataOffset + consumed, inBuf, want)) {
        ok = false;
        break;
      }
      consumed += want;
      ok = emit(inBuf, want);
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
      ok = false;
    } else {
      int rc = Z_OK;
      while (ok && rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
          if (consumed == e.compSize) {
            ok = false;  // the stream goes on past its recorded size
            break;
          }
          size_t want = static_cast<size_t>(std::min<uint64_t>(streamBufferSize, e.compSize - consumed));
          if (!in.readExactly(e.dataOffset + consumed, inBuf, want)) {
            ok = false;
            break;
          }
          consumed += want;
          z.next_in = inBuf;
          z.avail_in = static_cast<uInt>(want);
        }
        z.next_out = outBuf;
        z.avail_out = static_cast<uInt>(streamBufferSize);
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
          ok = false;
          break;
        }
        size_t n = streamBufferSize - z.avail_out;
        if (n > 0) ok = emit(outBuf, n);
      }
      // The stream must end exactly where the header says the data ends.
      if (ok && (z.avail_in != 0 || consumed != e.compSize)) ok = false;
      inflateEnd(&z);
    }
  }
  Status closed = out->close();
  if (!closed) diskFailed = true;
  return ok && closed && produced == e.size && crc == e.crc;
}

}  // namespace

struct StreamingUnzip::Impl {
  fs::path archive, target;
  FileReader reader;
  uint64_t next = 0;  // where the next local header starts
  std::optional<LocalHeader> pending;
  bool stopped = false;  // the reader gave up following the file
  std::optional<Error> fatal;
  std::deque<Streamed> entries;  // stable addresses for the workers
  std::map<std::string, size_t> byKey;
  std::set<std::string> dirKeys;  // folders made, by path key
  Stats stats;

  std::mutex lock;
  std::condition_variable wake;
  std::deque<size_t> queue;
  bool closing = false;
  std::atomic<bool> abort{false};
  std::vector<std::thread> workers;
  unsigned workerCount;
  bool joined = false;

  Impl(fs::path a, fs::path t)
      : archive(std::move(a)), target(std::move(t)), reader(archive),
        workerCount(std::min(installfs::availableCores(), maxStreamWorkers)) {}

  void startWorkers() {
    for (unsigned w = 0; w < workerCount; ++w) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers.empty()) stopped = true;  // finish() does it all
  }

  void work() {
    FileReader in(archive);
    auto inBuf = std::make_unique<unsigned char[]>(streamBufferSize);
    auto outBuf = std::make_unique<unsigned char[]>(streamBufferSize);
    Inflater inflater = makeInflater();
    for (;;) {
      Streamed* entry;
      {
        std::unique_lock l(lock);
        wake.wait(l, [&] { return closing || !queue.empty(); });
        if (queue.empty() || abort) return;
        entry = &entries[queue.front()];  // the deque grows under this lock
        queue.pop_front();
      }
      Streamed& e = *entry;
      bool diskFailed = false;
      e.written = in.isOpen() && writeStreamed(in, e, inBuf.get(), outBuf.get(), inflater.get(), diskFailed);
      // A full disk or a folder that cannot be written: the rest waits for
      // finish(), which says what is short.
      if (diskFailed) abort = true;
    }
  }

  void join() {
    if (joined) return;
    {
      std::lock_guard l(lock);
      closing = true;
    }
    wake.notify_all();
    for (auto& t : workers) t.join();
    joined = true;
  }

  void stop() { stopped = true; }

  bool makeDirsFor(const std::string& rel, bool includeSelf) {
    size_t end = includeSelf ? rel.size() : rel.rfind('/');
    if (end == std::string::npos || end == 0) return true;
    for (size_t pos = 0;;) {
      size_t slash = rel.find('/', pos);
      size_t upto = (slash == std::string::npos || slash > end) ? end : slash;
      std::string dir = rel.substr(0, upto);
      std::string key = installfs::pathKey(dir);
      if (byKey.contains(key)) return false;  // a file of that name: finish() says so
      if (dirKeys.insert(key).second && !files::makeDirs(target / fromUtf8(dir).make_preferred())) {
        dirKeys.erase(key);
        return false;
      }
      if (upto == end) return true;
      pos = slash + 1;
    }
  }

  void dispatch(const LocalHeader& h) {
    // Names libzip would read differently (another encoding, cut at a NUL)
    // are left to finish(), which reads them as libzip does.
    if (h.name.find('\0') != std::string::npos || !validUtf8(h.name)) return;
    auto rel = relativePath(h.name);
    if (!rel) {
      fatal = rel.takeError();
      abort = true;
      return;
    }
    if (nameIsDir(h.name)) {
      if (!makeDirsFor(*rel, true)) stop();
      return;
    }
    if (rel->empty()) {
      fatal = outsideError(h.name);
      abort = true;
      return;
    }
    // Within the limits, or left for finish() to judge by the central directory.
    if (h.method == methodStored ? h.size != h.compSize
                                 : h.size > h.compSize * deflateMaxRatio + deflateSlack)
      return;
    std::string key = installfs::pathKey(*rel);
    if (byKey.contains(key)) return;  // a later entry of a name: finish() decides
    if (dirKeys.contains(key) || !makeDirsFor(*rel, false)) {
      stop();
      return;
    }
    Streamed e;
    e.name = h.name;
    e.key = key;
    e.path = target / fromUtf8(*rel).make_preferred();
    e.headerOffset = h.offset;
    e.dataOffset = h.dataOffset;
    e.compSize = h.compSize;
    e.size = h.size;
    e.method = h.method;
    e.crc = h.crc;
    {
      std::lock_guard l(lock);
      entries.push_back(std::move(e));
      byKey.emplace(key, entries.size() - 1);
      queue.push_back(entries.size() - 1);
    }
    wake.notify_one();
    ++stats.streamedEntries;
  }

  // Reads the local header at `next` once its fixed part, name and extra
  // field are on disk; false while they are not.
  bool readHeader(uint64_t available) {
    unsigned char h[localHeaderSize];
    if (available < next + 4) return false;
    if (!reader.readExactly(next, h, 4)) return false;
    if (le32(h) != localHeaderSig) {
      // The central directory, prepended data or anything else: the rest
      // is for finish().
      stop();
      return false;
    }
    if (available < next + localHeaderSize || !reader.readExactly(next, h, sizeof h)) return false;
    size_t nameLen = le16(h + 26), extraLen = le16(h + 28);
    uint64_t dataOffset = next + localHeaderSize + nameLen + extraLen;
    if (available < dataOffset) return false;
    std::vector<unsigned char> rest(nameLen + extraLen);
    if (!reader.readExactly(next + localHeaderSize, rest.data(), rest.size())) return false;
    LocalHeader lh;
    lh.offset = next;
    lh.dataOffset = dataOffset;
    lh.flags = le16(h + 6);
    lh.method = le16(h + 8);
    lh.crc = le32(h + 14);
    lh.compSize = le32(h + 18);
    lh.size = le32(h + 22);
    lh.name.assign(reinterpret_cast<const char*>(rest.data()), nameLen);
    if ((lh.flags & (flagEncrypted | flagDescriptor)) ||
        (lh.method != methodStored && lh.method != methodDeflate) ||
        entries.size() >= maxArchiveEntries) {
      stop();
      return false;
    }
    if (lh.size == u32Max || lh.compSize == u32Max) {
      // A local zip64 field holds both sizes.
      bool found = false;
      const unsigned char* x = rest.data() + nameLen;
      for (size_t xp = 0; xp + 4 <= extraLen;) {
        uint16_t id = le16(x + xp), len = le16(x + xp + 2);
        if (xp + 4 + len > extraLen) break;
        if (id == zip64ExtraId && len >= 16) {
          lh.size = le64(x + xp + 4);
          lh.compSize = le64(x + xp + 12);
          found = true;
          break;
        }
        xp += 4 + len;
      }
      if (!found) {
        stop();
        return false;
      }
    }
    if (lh.compSize > UINT64_MAX - dataOffset) {
      stop();
      return false;
    }
    pending = std::move(lh);
    return true;
  }

  void advance(uint64_t available) {
    if (stopped || fatal || abort) return;
    // Made by the download after this object; a file the system does not let
    // us read while it is written leaves everything to finish().
    if (!reader.isOpen() && !reader.open(archive)) {
      stop();
      return;
    }
    if (workers.empty()) startWorkers();
    while (!stopped && !fatal && !abort) {
      if (!pending && !readHeader(available)) return;
      if (available < pending->dataOffset + pending->compSize) return;
      next = pending->dataOffset + pending->compSize;
      LocalHeader h = std::move(*pending);
      pending.reset();
      dispatch(h);
    }
  }

  Status finish(const BeforeWriting& beforeWriting) {
    if (fatal) {
      join();
      return *fatal;
    }
    // The central directory is read and judged while the workers write the
    // last entries: it needs only the complete file, not what they wrote.
    auto inspected = inspect(archive, target);
    if (!inspected) abort = true;
    join();
    if (!inspected) return inspected.takeError();
    Plan& plan = inspected->plan;
    const auto& cd = inspected->cd;

    // What the central directory holds, against what was written.
    bool whole = false;
    std::map<std::string, const FileJob*> jobByKey;
    for (const auto& f : plan.files) jobByKey.emplace(f.key, &f);
    for (const auto& e : entries) {
      if (!jobByKey.contains(e.key)) whole = true;  // not a file of the archive
    }
    for (const auto& key : dirKeys) {
      if (!plan.dirs.contains(key)) whole = true;  // a folder it does not have
    }
    std::vector<FileJob> redo;
    uint64_t written = 0;
    if (!whole) {
      for (const auto& f : plan.files) {
        const CentralEntry& c = cd[f.index];
        auto it = byKey.find(f.key);
        const Streamed* e = it == byKey.end() ? nullptr : &entries[it->second];
        bool same = e && e->written && e->headerOffset == c.headerOffset && e->name == c.name &&
                    e->method == c.method && e->crc == c.crc && e->compSize == c.compSize &&
                    e->size == c.size && f.size == c.size && !(c.flags & flagEncrypted);
        if (same) {
          written += blocksOf(f.size);
          ++stats.keptEntries;
        } else {
          redo.push_back(f);
        }
      }
    }
    if (whole) {
      stats.wholeAgain = true;
      stats.keptEntries = 0;
      if (Status s = files::removeTree(target); !s) return s;
      redo = plan.files;
      written = 0;
    }
    if (!whole) {
      // What the stream began of the entries written again goes first: the
      // space check then sees the room there is for them.
      for (const auto& f : redo)
        if (byKey.contains(f.key)) (void)files::removeFile(f.path);
    }
    if (beforeWriting) {
      uint64_t need = 0;
      for (const auto& f : redo) need += blocksOf(f.size);
      if (Status s = beforeWriting(need, written); !s) return s;
    }
    if (Status s = makePlannedDirs(plan, target, whole ? std::set<std::string>{} : dirKeys); !s) return s;
    stats.redoneEntries = redo.size();
    uint64_t redoBytes = 0;
    for (const auto& f : redo) redoBytes += f.size;
    if (Status s = extractAll(archive, inspected->za.get(), redo, workersFor(redoBytes, redo.size())); !s)
      return s;
    // The recorded permission bits of the files kept from the stream.
    if (!whole) {
      std::set<std::string> redone;
      for (const auto& r : redo) redone.insert(r.key);
      for (const auto& f : plan.files) {
        if (!byKey.contains(f.key) || redone.contains(f.key)) continue;
        if (Status s = applyMode(f.path, f.mode); !s) return s;
      }
    }
    return {};
  }
};

StreamingUnzip::StreamingUnzip(fs::path archive, fs::path target)
    : impl_(std::make_unique<Impl>(std::move(archive), std::move(target))) {}

StreamingUnzip::~StreamingUnzip() {
  impl_->abort = true;
  impl_->join();
}

void StreamingUnzip::advance(uint64_t bytes) { impl_->advance(bytes); }

Status StreamingUnzip::finish(const BeforeWriting& beforeWriting) { return impl_->finish(beforeWriting); }

StreamingUnzip::Stats StreamingUnzip::stats() const { return impl_->stats; }

}  // namespace quastel
