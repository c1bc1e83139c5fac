// The extraction that follows a download: a reader of the local headers on
// the download's thread, a pool of workers that write what it hands on, and
// finish(), which makes the result the central directory's.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <zlib.h>
#ifdef QUASTEL_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "core/format.h"
#include "core/paths.h"
#include "core/workers.h"
#include "zip/raw_inflate.h"
#include "zip/unzip.h"
#include "zip/unzip_parts.h"
#include "zip/zip_fs.h"

namespace quastel {

uint32_t unzipparts::updateCrc(uint32_t crc, const unsigned char* data, size_t n) {
#ifdef QUASTEL_LIBDEFLATE
  // libdeflate's CRC-32 uses the CPU's carry-less multiply: several times zlib's.
  return libdeflate_crc32(crc, data, n);
#else
  return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
#endif
}

namespace {

using namespace unzipparts;

// The streaming workers hold an input and an output buffer each; an entry
// whose data and content both fit is inflated whole (libdeflate), a larger
// one as a stream (raw_inflate.h).
constexpr size_t streamBufferSize = size_t{1} << 20;
// The streaming extraction keeps up with a loopback download (250 MB in
// 0.35 s) with 3 or 4 workers; 8 were no faster (0.56-0.74 s against
// 0.51-0.70 s on 15 cores) and held 8 MB more.
constexpr unsigned maxStreamWorkers = 4;

// One entry as its local header gives it, written while the archive arrives.
struct Streamed {
  std::string name;  // the recorded bytes
  std::string key;   // zipfs::pathKey of the relative path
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
  bool utf8NameField = false;  // libzip may take another name from it
};

#ifdef QUASTEL_LIBDEFLATE
struct InflaterFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Inflater = std::unique_ptr<libdeflate_decompressor, InflaterFree>;
Inflater makeInflater() { return Inflater(libdeflate_alloc_decompressor()); }
#else
struct libdeflate_decompressor {};
struct InflaterFree {
  void operator()(libdeflate_decompressor*) const {}
};
using Inflater = std::unique_ptr<libdeflate_decompressor, InflaterFree>;
Inflater makeInflater() { return nullptr; }
#endif

// Writes one streamed entry from the file; false when anything disagrees
// with its header or the write fails (`diskFailed` then says so).
// `inflater` (libdeflate's, may be null) inflates entries that fit the
// buffers whole, `stream` the larger ones.
bool writeStreamed(FileReader& in, Streamed& e, unsigned char* inBuf, unsigned char* outBuf,
                   [[maybe_unused]] libdeflate_decompressor* inflater, RawInflater& stream, bool& diskFailed) {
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
    stream.reset();
    for (;;) {
      if (stream.pending() == 0 && consumed < e.compSize) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(streamBufferSize, e.compSize - consumed));
        if (!in.readExactly(e.dataOffset + consumed, inBuf, want)) {
          ok = false;
          break;
        }
        consumed += want;
        stream.feed(inBuf, want);
      }
      const size_t inBefore = stream.pending();
      size_t n = 0;
      RawInflater::Step step = stream.run(outBuf, streamBufferSize, n);
      if (n > 0 && !(ok = emit(outBuf, n))) break;
      if (step == RawInflater::Step::ended) break;
      // An output buffer filled just as the last input byte was taken is
      // no error: the next turn gives the rest. Only a turn that moves
      // nothing (the stream goes on past its recorded size, or is damaged)
      // is.
      if (step == RawInflater::Step::broken || (n == 0 && stream.pending() == inBefore)) {
        ok = false;
        break;
      }
    }
    // The stream must end exactly where the header says the data ends.
    if (ok && (stream.pending() != 0 || consumed != e.compSize)) ok = false;
  }
  // The streamed file is complete here.
  Status closed = out->close();
  if (!closed) diskFailed = true;
  return ok && closed && produced == e.size && crc == e.crc;
}

// Whether a relative path holds an element Windows could take for another
// name's short alias: left to finish(), which sees every name of a folder.
bool mayBeShortAlias(std::string_view rel) {
  if (!zipfs::shortNamesAlias()) return false;
  for (size_t pos = 0; pos <= rel.size();) {
    size_t slash = std::min(rel.find('/', pos), rel.size());
    if (zipfs::shortNameForm(rel.substr(pos, slash - pos))) return true;
    pos = slash + 1;
  }
  return false;
}

}  // namespace

struct StreamingUnzip::Impl {
  fs::path archive, target;
  BeforeWriting beforeWriting;
  FreeSpace freeSpace;
  FileReader reader;

  // The reader, on the download's thread.
  enum class Reading {
    following,     // reads the local headers as they arrive
    leftToFinish,  // gave up following: finish() does the rest
    failed,        // found what fails the extraction (`failure`)
  };
  Reading reading = Reading::following;
  std::optional<Error> failure;
  bool roomShort = false;  // the failure is the room: the download may stop
  uint64_t next = 0;  // where the next local header starts
  std::optional<LocalHeader> pending;
  std::optional<uint64_t> length;  // of the whole archive, when the reply says
  uint64_t headersSeen = 0;       // every local header, folders too
  FolderTree folders;             // made by the reader, before the central directory confirms them
  uint64_t foldersMade = 0;
  std::set<std::pair<uint32_t, std::string>> fileSlots;  // (folder, key of the element) of each file
  std::deque<Streamed> entries;                          // stable addresses for the workers
  std::unordered_map<std::string, size_t> byKey;
  Stats stats;
  // The room: what the target's file system can hold in all (its free space
  // when asked plus what the workers had written then) and what the handed
  // on entries take.
  uint64_t capacity = 0;
  bool capacityKnown = false;
  uint64_t handedOnBlocks = 0;

  // The workers.
  std::mutex lock;
  std::condition_variable wake;
  std::deque<size_t> queue;
  bool queuedUntold = false;          // the reader's: entries queued since it last woke the workers
  bool closing = false;               // no more entries come: the workers end once the queue is empty
  std::atomic<bool> stopWriting{false};  // end now: the disk failed or the extraction is dropped
  std::atomic<uint64_t> writtenBlocks{0};
  std::vector<std::thread> workers;
  unsigned workerCount;
  bool joined = false;

  Impl(fs::path a, fs::path t, BeforeWriting check, FreeSpace free)
      : archive(std::move(a)), target(std::move(t)), beforeWriting(std::move(check)),
        freeSpace(std::move(free)), reader(archive),
        workerCount(std::min(zipfs::availableCores(), maxStreamWorkers)) {
    if (!freeSpace) freeSpace = [this] { return zipfs::freeSpace(target); };
  }

  // ------------------------------------------------------------ the workers

  void startWorkers() {
    workers = startThreads(workerCount, [this](unsigned) { work(); });
    if (workers.empty()) leaveToFinish();
  }

  void work() {
    FileReader in(archive);
    auto inBuf = std::make_unique<unsigned char[]>(streamBufferSize);
    auto outBuf = std::make_unique<unsigned char[]>(streamBufferSize);
    Inflater inflater = makeInflater();
    RawInflater stream;
    for (;;) {
      Streamed* entry;
      {
        std::unique_lock l(lock);
        wake.wait(l, [&] { return closing || !queue.empty(); });
        if (queue.empty() || stopWriting) return;
        entry = &entries[queue.front()];  // the deque grows under this lock
        queue.pop_front();
      }
      Streamed& e = *entry;
      bool diskFailed = false;
      e.written = in.isOpen() && writeStreamed(in, e, inBuf.get(), outBuf.get(), inflater.get(), stream, diskFailed);
      writtenBlocks += blocksOf(e.size);
      // A full disk or a folder that cannot be written: the rest waits for
      // finish(), which says what is short.
      if (diskFailed) stopWriting = true;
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

  // ------------------------------------------------------------ the reader

  void leaveToFinish() {
    if (reading == Reading::following) reading = Reading::leftToFinish;
  }
  void fail(Error e) {
    failure = std::move(e);
    reading = Reading::failed;
    stopWriting = true;
  }

  // Whether the target's file system holds the entries handed on, `more`
  // bytes besides and the rest of the archive. The free space is asked only
  // when what was known is not enough, and `beforeWriting` only when it is
  // still short; its error fails the reader.
  bool roomFor(uint64_t more) {
    if (!beforeWriting) return true;
    uint64_t rest = length && *length > next ? *length - next : 0;
    uint64_t footprint = handedOnBlocks + more + rest;
    if (capacityKnown && footprint <= capacity) return true;
    uint64_t written = writtenBlocks;
    Result<uint64_t> free = freeSpace();
    if (!free) {  // unknown: the writes themselves will tell
      capacity = UINT64_MAX;
      capacityKnown = true;
      return true;
    }
    capacity = *free + written;
    capacityKnown = true;
    if (footprint <= capacity) return true;
    if (Status s = beforeWriting(footprint > written ? footprint - written : 0, written); !s) {
      fail(s.takeError());
      roomShort = true;
      return false;
    }
    capacity = footprint;  // it found the room after all
    return true;
  }

  // The folders of `rel` that are not made yet, made; false (and the rest
  // left to finish()) where a file of that name was written, the bound on
  // folders is reached or a folder cannot be made.
  std::optional<uint32_t> makeFolders(std::string_view rel, bool self) {
    auto folder = folders.add(rel, self, [&](uint32_t node) {
      const auto& n = folders[node];
      if (fileSlots.contains({n.parent, zipfs::pathKey(n.element)})) return false;
      if (foldersMade >= maxStreamedFolders) return false;
      if (!files::makeDirs(target / fromUtf8(folders.relative(node)).make_preferred())) return false;
      folders[node].made = true;
      ++foldersMade;
      return true;
    });
    if (!folder) leaveToFinish();
    return folder;
  }

  void dispatch(const LocalHeader& h) {
    // Names libzip would read differently (another encoding, cut at a NUL,
    // from a UTF-8 name field) are left to finish(), which reads them as
    // libzip does.
    if (h.utf8NameField || h.name.find('\0') != std::string::npos || !validUtf8(h.name)) return;
    auto rel = relativePath(h.name);
    if (!rel) return fail(rel.takeError());
    if (mayBeShortAlias(*rel)) return;
    if (nameIsDir(h.name)) {
      makeFolders(*rel, true);
      return;
    }
    if (rel->empty()) return fail(outsideError(h.name));
    // Within the limits, or left for finish() to judge by the central directory.
    if (h.method == methodStored ? h.size != h.compSize : h.size > h.compSize * deflateMaxRatio + deflateSlack)
      return;
    std::string key = zipfs::pathKey(*rel);
    if (byKey.contains(key)) return;  // a later entry of a name: finish() decides
    auto folder = makeFolders(*rel, false);
    if (!folder) return;
    std::pair<uint32_t, std::string> slot{*folder, zipfs::pathKey(lastElement(*rel))};
    if (folders.find(slot.first, slot.second)) return leaveToFinish();  // a folder of that name
    if (!roomFor(blocksOf(h.size))) return;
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
    fileSlots.insert(std::move(slot));
    handedOnBlocks += blocksOf(h.size);
    {
      std::lock_guard l(lock);
      entries.push_back(std::move(e));
      byKey.emplace(std::move(key), entries.size() - 1);
      queue.push_back(entries.size() - 1);
    }
    queuedUntold = true;
    ++stats.streamedEntries;
  }

  // Reads the local header at `next` once its fixed part, name and extra
  // field are on disk; false while they are not (or when the reader stops).
  bool readHeader(uint64_t available) {
    unsigned char h[localHeaderSize];
    if (available < next + 4) return false;
    if (!reader.readExactly(next, h, 4)) return false;
    if (le32(h) != localHeaderSig) {
      // The central directory, prepended data or anything else: the rest
      // is for finish().
      leaveToFinish();
      return false;
    }
    if (available < next + localHeaderSize || !reader.readExactly(next, h, sizeof h)) return false;
    size_t nameLen = le16(h + 26), extraLen = le16(h + 28);
    uint64_t dataOffset = next + localHeaderSize + nameLen + extraLen;
    if (available < dataOffset) return false;
    LocalHeader lh;
    lh.offset = next;
    lh.dataOffset = dataOffset;
    lh.flags = le16(h + 6);
    lh.method = le16(h + 8);
    lh.crc = le32(h + 14);
    lh.compSize = le32(h + 18);
    lh.size = le32(h + 22);
    if ((lh.flags & (flagEncrypted | flagDescriptor)) || (lh.method != methodStored && lh.method != methodDeflate) ||
        ++headersSeen > maxArchiveEntries) {
      leaveToFinish();
      return false;
    }
    if (nameLen > maxNameBytes) {
      fail(Error(sformat("archive entry at %d has a name of %d bytes, more than the %d a name may have", next,
                         nameLen, maxNameBytes)));
      return false;
    }
    std::vector<unsigned char> rest(nameLen + extraLen);
    if (!reader.readExactly(next + localHeaderSize, rest.data(), rest.size())) return false;
    lh.name.assign(reinterpret_cast<const char*>(rest.data()), nameLen);
    bool zip64Found = false;
    const unsigned char* x = rest.data() + nameLen;
    for (size_t xp = 0; xp + 4 <= extraLen;) {
      uint16_t id = le16(x + xp), len = le16(x + xp + 2);
      if (xp + 4 + len > extraLen) break;
      if (id == zip64ExtraId && len >= 16 && !zip64Found &&
          (lh.size == u32Max || lh.compSize == u32Max)) {
        // A local zip64 field holds both sizes.
        lh.size = le64(x + xp + 4);
        lh.compSize = le64(x + xp + 12);
        zip64Found = true;
      }
      if (id == utf8NameExtraId) lh.utf8NameField = true;
      xp += 4 + len;
    }
    if (((lh.size == u32Max || lh.compSize == u32Max) && !zip64Found) || lh.compSize > UINT64_MAX - dataOffset) {
      leaveToFinish();
      return false;
    }
    pending = std::move(lh);
    return true;
  }

  Status advance(uint64_t available, std::optional<uint64_t> declared) {
    if (declared) length = declared;
    if (reading != Reading::following) return roomShort ? Status(*failure) : Status();
    // Made by the download after this object; a file the system does not let
    // us read while it is written leaves everything to finish().
    if (!reader.isOpen() && !reader.open(archive)) {
      leaveToFinish();
      return {};
    }
    if (workers.empty()) {
      // Before the first byte is written: the archive's own size is the
      // least its entries will take.
      if (!roomFor(0)) return *failure;
      startWorkers();
    }
    while (reading == Reading::following) {
      if (!pending && !readHeader(available)) break;
      if (!pending || available < pending->dataOffset + pending->compSize) break;
      next = pending->dataOffset + pending->compSize;
      LocalHeader h = std::move(*pending);
      pending.reset();
      dispatch(h);
    }
    // The workers are woken once for all the entries this block brought:
    // a wake per entry (3,000 for the client) cost the download's thread
    // 45 ms in all on 2 cores, time it was not reading.
    if (std::exchange(queuedUntold, false)) wake.notify_all();
    return roomShort ? Status(*failure) : Status();
  }

  // ------------------------------------------------------------ finish

  // What finish() makes of the written entries.
  struct Sorted {
    bool wholeAgain = false;
    std::vector<FileJob> redo;
    std::vector<bool> madeFolders;  // by plan folder
    uint64_t keptBlocks = 0;
  };

  // Keeps every written entry whose name, header offset, method, sizes and
  // CRC agree with its central-directory entry; anything the directory does
  // not have (a file, a folder) takes everything again.
  Sorted sortOut(const Inspected& in) {
    const Plan& plan = in.plan;
    Sorted out;
    std::unordered_map<std::string_view, const FileJob*> jobByKey;
    for (const auto& f : plan.files) jobByKey.emplace(f.key, &f);
    for (const auto& e : entries)
      if (!jobByKey.contains(e.key)) out.wholeAgain = true;
    // The reader's folders against the plan's, parents first.
    out.madeFolders.assign(plan.dirs.size(), false);
    std::vector<std::optional<uint32_t>> inPlan(folders.size());
    inPlan[FolderTree::root] = FolderTree::root;
    for (uint32_t n = 1; n < folders.size() && !out.wholeAgain; ++n) {
      const auto& f = folders[n];
      if (!f.made) continue;
      auto parent = inPlan[f.parent];
      auto match = parent ? plan.dirs.find(*parent, f.element) : std::nullopt;
      if (!match) {
        out.wholeAgain = true;
        break;
      }
      inPlan[n] = match;
      out.madeFolders[*match] = true;
    }
    if (out.wholeAgain) {
      out.redo = plan.files;
      out.madeFolders.clear();
      return out;
    }
    for (const auto& f : plan.files) {
      const CentralEntry& c = in.cd[f.index];
      auto it = byKey.find(f.key);
      const Streamed* e = it == byKey.end() ? nullptr : &entries[it->second];
      bool same = e && e->written && e->headerOffset == c.headerOffset && e->name == c.name &&
                  e->method == c.method && e->crc == c.crc && e->compSize == c.compSize && e->size == c.size &&
                  f.size == c.size;
      if (same) {
        out.keptBlocks += blocksOf(f.size);
        ++stats.keptEntries;
      } else {
        out.redo.push_back(f);
      }
    }
    return out;
  }

  // Clears the way for what is written again: everything when the whole
  // archive is, else what the stream began of those entries, so the space
  // check sees the room there is for them.
  Status clearForRedo(const Sorted& sorted) {
    if (sorted.wholeAgain) {
      stats.wholeAgain = true;
      stats.keptEntries = 0;
      return files::removeTree(target);
    }
    for (const auto& f : sorted.redo)
      if (byKey.contains(f.key)) (void)files::removeFile(f.path);
    return {};
  }

  Status checkSpace(const Sorted& sorted) {
    if (!beforeWriting) return {};
    uint64_t need = 0;
    for (const auto& f : sorted.redo) need += blocksOf(f.size);
    return beforeWriting(need, sorted.keptBlocks);
  }

  Status writeRest(const Inspected& in, const Sorted& sorted) {
    if (Status s = makePlannedDirs(in.plan, target, sorted.wholeAgain ? nullptr : &sorted.madeFolders); !s) return s;
    stats.redoneEntries = sorted.redo.size();
    uint64_t bytes = 0;
    for (const auto& f : sorted.redo) bytes += f.size;
    return extractAll(archive, in.za.get(), sorted.redo, workersFor(bytes, sorted.redo.size()));
  }

  // The recorded permission bits of the files kept from the stream.
  Status applyModes(const Inspected& in, const Sorted& sorted) {
    if (sorted.wholeAgain) return {};
    std::set<std::string_view> redone;
    for (const auto& r : sorted.redo) redone.insert(r.key);
    for (const auto& f : in.plan.files) {
      if (!byKey.contains(f.key) || redone.contains(f.key)) continue;
      if (Status s = applyMode(f.path, f.mode); !s) return s;
    }
    return {};
  }

  Status finish(WrittenEntries* written) {
    if (reading == Reading::failed) {
      join();
      return *failure;
    }
    // The central directory is read and judged while the workers write the
    // last entries: it needs only the complete file, not what they wrote.
    auto inspected = inspect(archive, target);
    if (!inspected) stopWriting = true;
    join();
    if (!inspected) return inspected.takeError();
    Sorted sorted = sortOut(*inspected);
    if (Status s = clearForRedo(sorted); !s) return s;
    if (Status s = checkSpace(sorted); !s) return s;
    if (Status s = writeRest(*inspected, sorted); !s) return s;
    Status s = applyModes(*inspected, sorted);
    if (s && written) *written = writtenEntries(*inspected);
    return s;
  }
};

StreamingUnzip::StreamingUnzip(fs::path archive, fs::path target, BeforeWriting beforeWriting, FreeSpace freeSpace)
    : impl_(std::make_unique<Impl>(std::move(archive), std::move(target), std::move(beforeWriting),
                                   std::move(freeSpace))) {}

StreamingUnzip::~StreamingUnzip() {
  impl_->stopWriting = true;
  impl_->join();
}

Status StreamingUnzip::advance(uint64_t bytes, std::optional<uint64_t> length) {
  return impl_->advance(bytes, length);
}

Status StreamingUnzip::finish(WrittenEntries* written) { return impl_->finish(written); }

StreamingUnzip::Stats StreamingUnzip::stats() const { return impl_->stats; }

}  // namespace quastel
