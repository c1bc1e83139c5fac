// What the three parts of the extraction share: the archive's own records,
// names, folders and limits (unzip_directory.cpp), the writing of entries
// through libzip (unzip_extract.cpp) and the reader that follows a download
// (unzip_stream.cpp). Internal to src/install.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zip.h>

#include "core/error.h"
#include "core/file.h"
#include "zip/unzip.h"

namespace quastel::unzipparts {

namespace fs = std::filesystem;

constexpr uint32_t localHeaderSig = 0x04034b50, centralHeaderSig = 0x02014b50,
                   endSig = 0x06054b50, end64Sig = 0x06064b50, end64LocatorSig = 0x07064b50;
constexpr size_t localHeaderSize = 30, centralHeaderSize = 46, endSize = 22, end64LocatorSize = 20,
                 end64Size = 56;
constexpr uint16_t flagEncrypted = 0x0001, flagDescriptor = 0x0008;
constexpr uint16_t methodStored = 0, methodDeflate = 8;
constexpr uint16_t zip64ExtraId = 0x0001, utf8NameExtraId = 0x7075;
constexpr uint32_t u32Max = 0xffffffff;
constexpr uint16_t u16Max = 0xffff;

// The most a deflate stream can expand: 258 bytes for each 2-bit code after
// the first, about 1032:1, plus a little for a tiny stream's block headers.
constexpr uint64_t deflateMaxRatio = 1032;
constexpr uint64_t deflateSlack = 4096;
constexpr uint64_t blockSize = 4096;

// Names: bounded before anything is made of them.
constexpr size_t maxNameBytes = 4096, maxElementBytes = 255, maxNameDepth = 128;

// What a streamed file is created with; the recorded bits are set later.
constexpr unsigned streamedMode = 0666;

inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

inline uint64_t blocksOf(uint64_t size) { return (size + blockSize - 1) / blockSize * blockSize; }

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// A compact image of some of an archive's ranges (a delta update's): the
// ranges as they arrived, back to back in one file, and this map, which
// places each run of the file's bytes in the archive. A byte written again
// takes its latest place in the file; one never written has none.
class ImageMap {
 public:
  struct Extent {
    uint64_t at;      // in the archive
    uint64_t fileAt;  // in the image's file
    uint64_t size;
    bool operator==(const Extent&) const = default;
  };
  ImageMap() = default;
  explicit ImageMap(uint64_t total) : total_(total) {}
  // The archive's full length.
  uint64_t total() const { return total_; }
  // Records that the archive's bytes [at, at + size) lie in the file from
  // `fileAt` on; refused past the archive's end. Nothing for no bytes.
  Status place(uint64_t at, uint64_t size, uint64_t fileAt);
  // Where archive byte `at` lies in the file, and how many of the archive's
  // bytes follow it there without a break; nothing for a byte never
  // written.
  struct Run {
    uint64_t fileAt, size;
  };
  std::optional<Run> find(uint64_t at) const;
  const std::vector<Extent>& extents() const { return extents_; }

 private:
  uint64_t total_ = 0;
  std::vector<Extent> extents_;  // by archive offset, apart, each as long as it can be
};

// What an archive's readers open: the archive file itself, or a compact
// image's file with its map.
struct ArchiveFile {
  ArchiveFile(fs::path file) : path(std::move(file)) {}  // NOLINT: a plain archive
  ArchiveFile(fs::path file, ImageMap map) : path(std::move(file)), image(std::move(map)) {}
  fs::path path;
  std::optional<ImageMap> image;
};

// Reads a file at given offsets through a handle of its own; the file may
// still be growing (another handle writes it), and others may still delete
// it (the download's own clean-up on Cancel). Over a compact image it reads
// the archive's offsets, and a byte the image does not hold ends a read as
// the end of a file does: a read that starts there reads nothing, never
// zeros.
class FileReader {
 public:
  FileReader() = default;
  explicit FileReader(const fs::path& path) { open(path); }
  explicit FileReader(const ArchiveFile& archive) : image_(archive.image) { open(archive.path); }
  explicit FileReader(files::File file, std::optional<ImageMap> image = std::nullopt)
      : file_(std::move(file)), image_(std::move(image)) {}
  bool open(const fs::path& path) {
    if (Result<files::File> f = files::openRead(path); f) file_ = std::move(*f);
    return file_.isOpen();
  }
  bool isOpen() const { return file_.isOpen(); }
  // Up to `n` bytes at `offset`; the count read.
  size_t readAt(uint64_t offset, void* data, size_t n) {
    if (!image_) return readFile(offset, data, n);
    size_t done = 0;
    while (done < n) {
      std::optional<ImageMap::Run> run = image_->find(offset + done);
      if (!run) break;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, run->size));
      const size_t got = readFile(run->fileAt, static_cast<char*>(data) + done, want);
      done += got;
      if (got < want) break;
    }
    return done;
  }
  bool readExactly(uint64_t offset, void* data, size_t n) { return readAt(offset, data, n) == n; }
  // The file's size as its handle reads it (a path's own status may name a
  // device on Windows), found by reads past the end; an image's archive's
  // length.
  uint64_t size() {
    if (image_) return image_->total();
    char b;
    uint64_t low = 0, high = 1;  // a byte at low - 1 (none when 0), none at high
    while (readAt(high - 1, &b, 1) == 1) {
      low = high;
      if (high > (uint64_t{1} << 62)) return high;
      high *= 2;
    }
    while (high - low > 1) {
      uint64_t mid = low + (high - low) / 2;
      (readAt(mid - 1, &b, 1) == 1 ? low : high) = mid;
    }
    return low;
  }

 private:
  size_t readFile(uint64_t offset, void* data, size_t n) {
    size_t done = 0;
    while (done < n) {
      Result<size_t> got = file_.readAt(offset + done, static_cast<char*>(data) + done, n - done);
      if (!got || *got == 0) break;
      done += *got;
    }
    return done;
  }

  files::File file_;
  std::optional<ImageMap> image_;
};

// ---------------------------------------------------------------- names

Error outsideError(std::string_view name);
Error tooLongError(std::string_view name, uint64_t size);
// The name as a message shows it: at most 200 bytes of it.
std::string shownName(std::string_view name);
// The bounds on a name's length, its elements' lengths and its depth,
// checked on the recorded bytes before anything is made of them.
std::optional<Error> nameBoundsError(std::string_view name);
// The relative path an entry name stands for, "/"-separated, or an error when
// it breaks the bounds or would not lie inside the target folder. Empty means
// the target itself.
Result<std::string> relativePath(std::string_view name);
bool nameIsDir(std::string_view name);
bool validUtf8(std::string_view s);

// ---------------------------------------------------------------- folders

// The folders of an archive as a tree: each folder keeps its own name
// element only, so the bookkeeping of a name is linear in its length.
class FolderTree {
 public:
  static constexpr uint32_t root = 0;  // the target folder itself
  struct Node {
    uint32_t parent;
    std::string element;
    bool holdsFiles = false;  // a failure to make it fails the extraction
    bool made = false;        // made on disk (the streaming reader's)
  };

  FolderTree() { nodes_.push_back({root, {}}); }

  // The child folder `element` of `parent`, or nothing.
  std::optional<uint32_t> find(uint32_t parent, std::string_view element) const;
  // Adds the folders of the relative path `rel` ("a/b/c": a and a/b, and c
  // too when `self`), parents first. `fresh(node)` is asked of each folder
  // that was not in the tree; false from it stops there. The folder the
  // path's last element lies in (or the path's own when `self`), or nothing
  // when `fresh` stopped.
  template <class Fresh>
  std::optional<uint32_t> add(std::string_view rel, bool self, Fresh&& fresh);
  std::optional<uint32_t> add(std::string_view rel, bool self) {
    return add(rel, self, [](uint32_t) { return true; });
  }
  // "a/b/c" of a folder.
  std::string relative(uint32_t node) const;
  const Node& operator[](uint32_t node) const { return nodes_[node]; }
  Node& operator[](uint32_t node) { return nodes_[node]; }
  uint32_t size() const { return static_cast<uint32_t>(nodes_.size()); }

 private:
  uint32_t child(uint32_t parent, std::string_view element, bool& fresh);
  std::vector<Node> nodes_;
  std::map<std::pair<uint32_t, std::string>, uint32_t> children_;  // by parent and path key
};

template <class Fresh>
std::optional<uint32_t> FolderTree::add(std::string_view rel, bool self, Fresh&& fresh) {
  uint32_t at = root;
  for (size_t pos = 0; pos < rel.size();) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) {
      if (!self) return at;
      slash = rel.size();
    }
    bool isNew = false;
    uint32_t next = child(at, rel.substr(pos, slash - pos), isNew);
    if (isNew && !fresh(next)) return std::nullopt;
    at = next;
    pos = slash + 1;
  }
  return at;
}

// The last element of a relative path.
inline std::string_view lastElement(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// ---------------------------------------------------------------- the plan

struct FileJob {
  zip_uint64_t index;
  std::string name;  // as recorded, for messages
  std::string key;   // zipfs::pathKey of the relative path
  fs::path path;
  unsigned mode;
  zip_uint64_t size;
  uint32_t folder;  // in Plan::dirs
  std::string rel;  // the relative path written, "/"-separated
};

struct Plan {
  FolderTree dirs;
  std::vector<FileJob> files;  // largest first
  zip_uint64_t totalBytes = 0;
};

// One entry of the central directory as recorded, read by our own parser and
// found to be what libzip reads too.
struct CentralEntry {
  std::string name;  // the recorded bytes (or those of its UTF-8 name field, as libzip takes them)
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t compSize = 0, size = 0, headerOffset = 0;
};

// The archive, opened and judged: libzip's handle, the plan and the central
// directory, one view that both readers share.
struct Inspected {
  Archive za;
  Plan plan;
  std::vector<CentralEntry> cd;
};

// Opens the archive with libzip, reads its central directory with our own
// parser, refuses it where the two could read it differently, then checks
// every name and limit: nothing is written before this has passed.
//
// `hasData`, when given, says which entries' local headers and data the
// file holds (a delta update's image of an archive holds its directory and
// the entries it fetched, nothing else): only those are checked for where
// libzip finds them, and only those may be extracted.
Result<Inspected> inspect(const ArchiveFile& archive, const fs::path& target,
                          const std::function<bool(size_t index)>& hasData = {});

// Where the central directory begins (the first byte a reader of the
// directory needs: the zip64 end record and the end record follow it), its
// bytes and its count of entries, read from the end record in the file's
// tail alone.
struct DirectoryExtent {
  uint64_t start = 0, bytes = 0, entries = 0;
};
Result<DirectoryExtent> directoryExtent(const ArchiveFile& archive);

// A libzip handle of its own on the archive: a plain file through the
// platform's file source, an image through its map.
Result<zip_t*> openArchive(const ArchiveFile& archive);

// The entries of the plan as written, with the CRCs the directory records.
WrittenEntries writtenEntries(const Inspected& inspected);

// ---------------------------------------------------------------- writing

// Folders first, on this thread, parents before children; the workers then
// only create files in folders that exist. `made` (by plan folder) marks
// folders that exist already.
Status makePlannedDirs(const Plan& plan, const fs::path& target, const std::vector<bool>* made = nullptr);
unsigned workersFor(uint64_t bytes, size_t files);
// Writes `files` on `workers` threads, each with its own libzip handle;
// `first` serves the calling thread.
Status extractAll(const ArchiveFile& archive, zip_t* first, const std::vector<FileJob>& files, unsigned workers);
// The CRC-32 of ZIP archives, continued from `crc` over `n` bytes.
uint32_t updateCrc(uint32_t crc, const unsigned char* data, size_t n);
// Sets the recorded permission bits of a file created with streamedMode.
Status applyMode(const fs::path& path, unsigned mode);

}  // namespace quastel::unzipparts
