// The archive as both readers see it: its end record and central directory
// read by our own parser and checked against what libzip reads, the entry
// names and folders, and the limits of the archive as a whole.
#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include <zlib.h>

#include "core/format.h"
#include "core/paths.h"
#include "zip/unzip.h"
#include "zip/unzip_parts.h"
#include "zip/zip_fs.h"

namespace quastel::unzipparts {

namespace {

constexpr zip_uint8_t opsysOsX = 19;
constexpr zip_uint32_t dosReadOnly = 0x01;
constexpr zip_uint32_t dosDirectory = 0x10;
// 7-Zip marks Unix permission bits in the high half this way.
constexpr zip_uint32_t sevenZipUnixExtension = 0x8000;
constexpr unsigned unixTypeMask = 0170000, unixDir = 0040000, unixLink = 0120000;

}  // namespace

// ---------------------------------------------------------------- names

Error outsideError(std::string_view name) {
  return Error(sformat("archive entry \"%s\" leads outside the target folder", shownName(name)));
}

Error tooLongError(std::string_view name, uint64_t size) {
  return Error(sformat("archive entry \"%s\" holds more than its recorded %d bytes", shownName(name), size));
}

std::string shownName(std::string_view name) {
  constexpr size_t shown = 200;
  if (name.size() <= shown) return std::string(name);
  return std::string(name.substr(0, shown)) + "...";
}

namespace {
bool isSeparator(char c) { return c == '/' || (c == '\\' && zipfs::backslashIsSeparator()); }
}  // namespace

std::optional<Error> nameBoundsError(std::string_view name) {
  if (name.size() > maxNameBytes)
    return Error(sformat("archive entry \"%s\" has a name of %d bytes, more than the %d a name may have",
                         shownName(name), name.size(), maxNameBytes));
  size_t depth = 0;
  for (size_t start = 0; start < name.size();) {
    size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    if (end - start > maxElementBytes)
      return Error(sformat("archive entry \"%s\" has a name element of %d bytes, more than the %d one may have",
                           shownName(name), end - start, maxElementBytes));
    if (end > start && ++depth > maxNameDepth)
      return Error(sformat("archive entry \"%s\" lies more than %d folders deep", shownName(name), maxNameDepth));
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::string> relativePath(std::string_view name) {
  if (auto e = nameBoundsError(name)) return *e;
  if (!name.empty() && isSeparator(name.front())) return outsideError(name);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !isSeparator(name[i])) continue;
    std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return outsideError(name);
      parts.pop_back();
      continue;
    }
    // Drive letters ("C:x") and the like end up here on Windows.
    if (!zipfs::nameElementAllowed(part))
      return Error(sformat("archive entry \"%s\" has a name this system cannot hold as it is", shownName(name)));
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
  return name.ends_with('/') || (zipfs::backslashIsSeparator() && name.ends_with('\\'));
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

// ---------------------------------------------------------------- folders

std::optional<uint32_t> FolderTree::find(uint32_t parent, std::string_view element) const {
  auto it = children_.find({parent, zipfs::pathKey(element)});
  if (it == children_.end()) return std::nullopt;
  return it->second;
}

uint32_t FolderTree::child(uint32_t parent, std::string_view element, bool& fresh) {
  auto [it, added] = children_.try_emplace({parent, zipfs::pathKey(element)}, size());
  fresh = added;
  if (added) nodes_.push_back({parent, std::string(element)});
  return it->second;
}

std::string FolderTree::relative(uint32_t node) const {
  std::vector<uint32_t> chain;
  for (uint32_t n = node; n != root; n = nodes_[n].parent) chain.push_back(n);
  std::string rel;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!rel.empty()) rel += '/';
    rel += nodes_[*it].element;
  }
  return rel;
}

// ---------------------------------------------------------------- the end record

namespace {

Error layoutError(std::string_view what) {
  return Error(sformat("archive central directory cannot be read: %s", what));
}

Error entriesError(uint64_t count) {
  return Error(sformat("archive has %d entries, more than the %d an archive may hold", count, maxArchiveEntries));
}

struct EndRecord {
  uint64_t offset = 0;  // of its signature
  uint64_t count = 0, cdSize = 0, cdOffset = 0;
  bool disagrees = false;  // a zip64 record that says otherwise where the 32-bit fields hold a value
};

// The end record at `at` with the zip64 record its locator points to (as
// libzip takes one whenever a locator stands before the end record), if it
// is consistent: its comment ends exactly at the end of the file and its
// directory leads up to it.
std::optional<EndRecord> consistentEndRecord(FileReader& in, uint64_t fileSize, uint64_t at,
                                             const unsigned char* e) {
  if (at + endSize + le16(e + 20) != fileSize) return std::nullopt;
  EndRecord r;
  r.offset = at;
  uint64_t disk = le16(e + 4), cdDisk = le16(e + 6), onDisk = le16(e + 8);
  r.count = le16(e + 10);
  r.cdSize = le32(e + 12);
  r.cdOffset = le32(e + 16);
  unsigned char loc[end64LocatorSize];
  uint64_t cdEnd = at;  // where the directory must end
  if (at >= sizeof loc && in.readExactly(at - sizeof loc, loc, sizeof loc) && le32(loc) == end64LocatorSig) {
    uint64_t off64 = le64(loc + 8);
    unsigned char e64[end64Size];
    if (off64 > at - sizeof loc || !in.readExactly(off64, e64, sizeof e64) || le32(e64) != end64Sig)
      return std::nullopt;
    if (off64 + 12 + le64(e64 + 4) != at - sizeof loc) return std::nullopt;
    auto differs = [](uint64_t v32, uint64_t saturated, uint64_t v64) { return v32 != saturated && v32 != v64; };
    r.disagrees = differs(disk, u16Max, le32(e64 + 16)) || differs(cdDisk, u16Max, le32(e64 + 20)) ||
                  differs(onDisk, u16Max, le64(e64 + 24)) || differs(r.count, u16Max, le64(e64 + 32)) ||
                  differs(r.cdSize, u32Max, le64(e64 + 40)) || differs(r.cdOffset, u32Max, le64(e64 + 48));
    r.count = le64(e64 + 32);
    r.cdSize = le64(e64 + 40);
    r.cdOffset = le64(e64 + 48);
    cdEnd = off64;
  }
  if (r.cdOffset > cdEnd || r.cdSize != cdEnd - r.cdOffset) return std::nullopt;
  return r;
}

// The one end record of the archive. Refused: none that is consistent, more
// than one (two readers may take either), one whose comment holds another
// end record's signature (most tools take that decoy, libzip does not), and
// a zip64 record that disagrees with the 32-bit one. A signature inside the
// data of an entry (a stored archive inside this one) is never consistent:
// the directory after it does not lead up to it.
Result<EndRecord> findEndRecord(FileReader& in, uint64_t fileSize) {
  const uint64_t tail = std::min<uint64_t>(fileSize, endSize + 0xffff + end64LocatorSize);
  std::vector<unsigned char> buf(static_cast<size_t>(tail));
  if (!in.readExactly(fileSize - tail, buf.data(), buf.size())) return layoutError("short file");
  const uint64_t base = fileSize - tail;
  std::optional<EndRecord> found;
  size_t foundAt = 0;
  for (size_t i = 0; i + endSize <= buf.size(); ++i) {
    if (le32(&buf[i]) != endSig) continue;
    auto r = consistentEndRecord(in, fileSize, base + i, &buf[i]);
    if (!r) continue;
    if (found) return Error("archive has more than one end record that could be its own");
    found = r;
    foundAt = i;
  }
  if (!found) return layoutError("no end record ends the file");
  const unsigned char* comment = &buf[foundAt + endSize];
  const size_t commentLen = le16(&buf[foundAt + 20]);
  for (size_t k = 0; k + 4 <= commentLen; ++k)
    if (le32(comment + k) == endSig) return Error("archive end record's comment holds another end record");
  if (found->disagrees) return Error("archive zip64 end record disagrees with its end record");
  return *found;
}

// ---------------------------------------------------------------- the central directory

// The name field libzip takes instead of the recorded name: Info-ZIP's
// UTF-8 path (version 1, the CRC of the recorded name, valid UTF-8).
void takeUtf8NameField(CentralEntry& c, const unsigned char* field, size_t len) {
  if (len < 5 || field[0] != 1) return;
  uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(c.name.data()), static_cast<uInt>(c.name.size())));
  if (le32(field + 1) != crc) return;
  std::string_view utf8(reinterpret_cast<const char*>(field + 5), len - 5);
  if (validUtf8(utf8)) c.name.assign(utf8);
}

Result<std::vector<CentralEntry>> readEntries(FileReader& in, const EndRecord& end) {
  if (end.count > maxArchiveEntries) return entriesError(end.count);
  std::vector<unsigned char> cd(static_cast<size_t>(end.cdSize));
  if (!in.readExactly(end.cdOffset, cd.data(), cd.size())) return layoutError("short file");
  std::vector<CentralEntry> out;
  out.reserve(static_cast<size_t>(end.count));
  size_t pos = 0;
  for (uint64_t i = 0; i < end.count; ++i) {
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
    if (nameLen > maxNameBytes)
      return Error(sformat("archive entry %d has a name of %d bytes, more than the %d a name may have", i,
                           nameLen, maxNameBytes));
    c.name.assign(reinterpret_cast<const char*>(h + centralHeaderSize), nameLen);
    // libzip reads a NUL byte inside a name as a blank.
    std::replace(c.name.begin(), c.name.end(), '\0', ' ');
    const unsigned char* x = h + centralHeaderSize + nameLen;
    bool zip64Seen = false, utf8Seen = false;
    for (size_t xp = 0; xp + 4 <= extraLen;) {
      uint16_t id = le16(x + xp), len = le16(x + xp + 2);
      if (xp + 4 + len > extraLen) break;
      const unsigned char* v = x + xp + 4;
      if (id == zip64ExtraId && !zip64Seen) {
        zip64Seen = true;
        size_t left = len;
        auto take = [&](uint64_t& field) {
          if (field != u32Max) return true;
          if (left < 8) return false;
          field = le64(v);
          v += 8;
          left -= 8;
          return true;
        };
        if (!take(c.size) || !take(c.compSize) || !take(c.headerOffset)) return layoutError("short zip64 field");
      } else if (id == utf8NameExtraId && !utf8Seen) {
        utf8Seen = true;
        takeUtf8NameField(c, v, len);
      }
      xp += 4 + len;
    }
    pos += centralHeaderSize + nameLen + extraLen + commentLen;
    out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------- what libzip reads

// libzip's source of the archive file for the handle that judges it, and
// for every handle on an image: reads through the file layer (and an
// image's map) and notes where libzip first seeks after it has been told to
// watch, which is how it shows where an entry's local header lies (libzip
// has no call that says so).
class WatchedSource {
 public:
  static Result<zip_source_t*> create(const ArchiveFile& archive, WatchedSource*& self) {
    Result<files::File> file = files::openRead(archive.path);
    if (!file) return file.takeError();
    auto s = std::make_unique<WatchedSource>();
    s->in_ = FileReader(std::move(*file), archive.image);
    s->size_ = s->in_.size();
    zip_error_init(&s->error_);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(&WatchedSource::call, s.get(), &error);
    if (!src) {
      Error e(sformat("open %s: %s", archive.path, zip_error_strerror(&error)));
      zip_error_fini(&error);
      zip_error_fini(&s->error_);
      return e;
    }
    zip_error_fini(&error);
    self = s.release();
    return src;
  }
  void watch() { firstSeek_.reset(); }
  std::optional<uint64_t> firstSeek() const { return firstSeek_; }

 private:
  static zip_int64_t call(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<WatchedSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        uint64_t left = s->pos_ < s->size_ ? s->size_ - s->pos_ : 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(len, left));
        if (!s->read(static_cast<char*>(data), n)) {
          zip_error_set(&s->error_, ZIP_ER_READ, EIO);
          return -1;
        }
        s->pos_ += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s->size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error_, data, len);
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(s->pos_, s->size_, data, len, &s->error_);
        if (to < 0) return -1;
        if (static_cast<zip_source_args_seek_t*>(data)->whence == SEEK_SET && !s->firstSeek_)
          s->firstSeek_ = static_cast<uint64_t>(to);
        s->pos_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->pos_);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive, as with libzip's own file source
      case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error_);
        delete s;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                              ZIP_SOURCE_ACCEPT_EMPTY, -1);
      default:
        zip_error_set(&s->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // `n` bytes at the position. libzip reads a directory that is not in the
  // file's tail a few bytes at a time: small reads that go on where the last
  // one ended come from a block read ahead; others (a local header's
  // lengths, large reads) go straight to the file.
  bool read(char* data, size_t n) {
    const bool onward = pos_ == lastEnd_;
    lastEnd_ = pos_ + n;
    if (pos_ >= blockAt_ && pos_ + n <= blockAt_ + blockLen_) {
      std::memcpy(data, block_ + (pos_ - blockAt_), n);
      return true;
    }
    if (n >= blockSize || !onward) return in_.readExactly(pos_, data, n);
    blockAt_ = pos_;
    blockLen_ = in_.readAt(pos_, block_, sizeof block_);
    if (n > blockLen_) return false;
    std::memcpy(data, block_, n);
    return true;
  }

  static constexpr size_t blockSize = 16 << 10;
  FileReader in_;
  uint64_t size_ = 0, pos_ = 0;
  char block_[blockSize];
  uint64_t blockAt_ = 0, lastEnd_ = UINT64_MAX;
  size_t blockLen_ = 0;
  std::optional<uint64_t> firstSeek_ = uint64_t{0};  // not watching until told
  zip_error_t error_;
};

Error readTwoWaysError(std::string_view name) {
  return Error(sformat("archive central directory reads two ways at entry \"%s\"", shownName(name)));
}

// Every entry as libzip reads it against our own parser: the recorded name,
// the sizes, the CRC, the method, encryption and where its local header
// lies. Any difference refuses the archive, so the limits, the plan and the
// streamed entries all stand on the one directory libzip extracts from.
Status sameAsLibzip(zip_t* za, const std::vector<CentralEntry>& cd) {
  if (zip_get_num_entries(za, 0) != static_cast<zip_int64_t>(cd.size()))
    return layoutError("entry count differs from the end record's");
  for (size_t i = 0; i < cd.size(); ++i) {
    const CentralEntry& c = cd[i];
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw || zip_stat_index(za, index, 0, &st) != 0)
      return Error(sformat("read archive entry %d: %s", i, zip_strerror(za)));
    if (std::string_view(raw) != c.name || st.size != c.size ||
        st.comp_size != c.compSize || st.crc != c.crc || st.comp_method != c.method ||
        (st.encryption_method != ZIP_EM_NONE) != ((c.flags & flagEncrypted) != 0))
      return readTwoWaysError(c.name);
  }
  return {};
}

// Where libzip finds each entry's local header, which must be where the
// directory we read says. An entry without data is read from nowhere.
Status sameOffsetsAsLibzip(zip_t* za, WatchedSource& source, const std::vector<CentralEntry>& cd,
                           const std::function<bool(size_t)>& hasData) {
  for (size_t i = 0; i < cd.size(); ++i) {
    const CentralEntry& c = cd[i];
    if (c.compSize == 0 || (hasData && !hasData(i))) continue;
    source.watch();
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    if (!zf) return Error(sformat("open archive entry \"%s\": %s", shownName(c.name), zip_strerror(za)));
    zip_fclose(zf);
    if (source.firstSeek() != c.headerOffset) return readTwoWaysError(c.name);
  }
  return {};
}

// Only plain entries, stored or deflated.
Status plainEntries(const std::vector<CentralEntry>& cd) {
  for (const auto& c : cd) {
    if (c.flags & flagEncrypted) return Error(sformat("archive entry \"%s\" is encrypted", shownName(c.name)));
    if (c.method != methodStored && c.method != methodDeflate)
      return Error(sformat("archive entry \"%s\" is compressed with method %d, which this program does not read",
                           shownName(c.name), c.method));
  }
  return {};
}

// ---------------------------------------------------------------- the plan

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

// Two names in one folder that Windows can take for one file: a short name
// NAME~N.EXT beside a long name it can stand for. Case is already one key.
Status noShortNameAliases(const Plan& plan) {
  if (!zipfs::shortNamesAlias()) return {};
  struct Child {
    uint32_t folder;
    std::string element;
  };
  std::vector<Child> children;
  for (uint32_t n = 1; n < plan.dirs.size(); ++n) children.push_back({plan.dirs[n].parent, plan.dirs[n].element});
  for (const auto& f : plan.files) children.push_back({f.folder, toUtf8(f.path.filename())});
  // What the long names of each folder allow: (folder, extension, the first
  // 0 to 6 characters of the base).
  std::map<std::tuple<uint32_t, std::string, std::string>, std::string_view> longNames;
  for (const auto& c : children) {
    auto basis = zipfs::aliasBasis(c.element);
    if (!basis) continue;
    for (size_t k = 0; k <= std::min<size_t>(6, basis->prefix.size()); ++k)
      longNames.try_emplace({c.folder, basis->ext, basis->prefix.substr(0, k)}, c.element);
  }
  for (const auto& c : children) {
    auto form = zipfs::shortNameForm(c.element);
    if (!form) continue;
    std::vector<std::string> prefixes{form->prefix};
    if (zipfs::hashedShortPrefix(form->prefix)) prefixes.push_back(form->prefix.substr(0, form->prefix.size() - 4));
    for (const auto& prefix : prefixes) {
      auto it = longNames.find({c.folder, form->ext, prefix});
      if (it == longNames.end() || zipfs::pathKey(it->second) == zipfs::pathKey(c.element)) continue;
      std::string folder = plan.dirs.relative(c.folder);
      auto path = [&](std::string_view element) {
        return folder.empty() ? std::string(element) : folder + "/" + std::string(element);
      };
      return Error(sformat("archive entries \"%s\" and \"%s\" would be one file on Windows",
                           shownName(path(it->second)), shownName(path(c.element))));
    }
  }
  return {};
}

// Reads every entry's name and kind and decides what to write, before anything
// is written: a bad name anywhere fails the archive as a whole.
Result<Plan> makePlan(zip_t* za, const fs::path& target, size_t count) {
  Plan plan;
  std::unordered_map<std::string, size_t> fileByKey;  // a later entry of the same name wins
  for (size_t i = 0; i < count; ++i) {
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
      plan.dirs.add(*rel, true);
      continue;
    }
    if (rel->empty()) return outsideError(name);
    uint32_t folder = *plan.dirs.add(*rel, false);
    for (uint32_t n = folder; n != FolderTree::root && !plan.dirs[n].holdsFiles; n = plan.dirs[n].parent)
      plan.dirs[n].holdsFiles = true;
    zip_uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    std::string key = zipfs::pathKey(*rel);
    // Entry names use '/': the system's own separator keeps paths in
    // messages readable on Windows.
    FileJob job{index, std::string(name), key, target / fromUtf8(*rel).make_preferred(), kind.mode, size, folder, *rel};
    auto [it, fresh] = fileByKey.try_emplace(key, plan.files.size());
    if (fresh) {
      plan.files.push_back(std::move(job));
    } else {
      plan.files[it->second] = std::move(job);
    }
  }
  for (const auto& f : plan.files) {
    if (plan.dirs.find(f.folder, lastElement(std::string_view(f.key))))
      return Error(sformat("archive entry \"%s\" is both a file and a folder", shownName(f.name)));
  }
  if (Status s = noShortNameAliases(plan); !s) return s.takeError();
  for (const auto& f : plan.files) plan.totalBytes += f.size;
  // Largest first: the long entries start at once and the small ones fill
  // the gaps at the end.
  std::stable_sort(plan.files.begin(), plan.files.end(),
                   [](const FileJob& a, const FileJob& b) { return a.size > b.size; });
  return plan;
}

// ---------------------------------------------------------------- limits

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
      return Error(sformat("archive entry \"%s\" is stored in %d bytes but declares %d", shownName(c.name),
                           c.compSize, c.size));
    if (c.size > c.compSize * deflateMaxRatio + deflateSlack)
      return Error(sformat("archive entry \"%s\" declares %d bytes, more than its %d compressed bytes "
                           "can hold",
                           shownName(c.name), c.size, c.compSize));
    total += c.size;
    // The entry's bytes: its local header (whose own name and extra field
    // lengths count) and its data.
    uint64_t header = localHeaderSize + c.name.size();
    unsigned char lh[localHeaderSize];
    if (in.readExactly(c.headerOffset, lh, sizeof lh) && le32(lh) == localHeaderSig)
      header = localHeaderSize + le16(lh + 26) + le16(lh + 28);
    if (c.headerOffset > fileSize || c.compSize > fileSize)
      return Error(sformat("archive entry \"%s\" lies outside the archive", shownName(c.name)));
    spans.push_back({c.headerOffset, c.headerOffset + header + c.compSize, i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end)
      return Error(sformat("archive entries \"%s\" and \"%s\" share their data",
                           shownName(cd[spans[i - 1].index].name), shownName(cd[spans[i].index].name)));
  }
  if (total > fileSize * deflateMaxRatio + deflateSlack * cd.size())
    return Error(sformat("archive entries add up to %d bytes, more than its %d bytes can hold", total,
                         fileSize));
  return {};
}

}  // namespace

Result<Inspected> inspect(const ArchiveFile& archive, const fs::path& target,
                          const std::function<bool(size_t)>& hasData) {
  WatchedSource* watched = nullptr;
  auto source = WatchedSource::create(archive, watched);
  if (!source) return source.takeError();
  auto opened = zipfs::openArchive(*source, archive.path);
  if (!opened) return opened.takeError();
  Inspected out{Archive(*opened), {}, {}};
  FileReader in(archive);
  if (!in.isOpen()) return pathError("open", archive.path, std::make_error_code(std::errc::io_error));
  const uint64_t fileSize = in.size();
  auto end = findEndRecord(in, fileSize);
  if (!end) return end.takeError();
  auto cd = readEntries(in, *end);
  if (!cd) return cd.takeError();
  if (Status s = plainEntries(*cd); !s) return s.takeError();
  if (Status s = sameAsLibzip(out.za.get(), *cd); !s) return s.takeError();
  if (Status s = sameOffsetsAsLibzip(out.za.get(), *watched, *cd, hasData); !s) return s.takeError();
  auto plan = makePlan(out.za.get(), target, cd->size());
  if (!plan) return plan.takeError();
  out.plan = std::move(*plan);
  if (Status s = checkLimits(in, *cd, fileSize); !s) return s.takeError();
  out.cd = std::move(*cd);
  return out;
}

Result<DirectoryExtent> directoryExtent(const ArchiveFile& archive) {
  FileReader in(archive);
  if (!in.isOpen()) return pathError("open", archive.path, std::make_error_code(std::errc::io_error));
  auto end = findEndRecord(in, in.size());
  if (!end) return end.takeError();
  return DirectoryExtent{end->cdOffset, end->cdSize, end->count};
}

Result<zip_t*> openArchive(const ArchiveFile& archive) {
  if (!archive.image) return zipfs::openArchive(archive.path);
  WatchedSource* unwatched = nullptr;
  auto source = WatchedSource::create(archive, unwatched);
  if (!source) return source.takeError();
  return zipfs::openArchive(*source, archive.path);
}

WrittenEntries writtenEntries(const Inspected& inspected) {
  WrittenEntries out;
  out.reserve(inspected.plan.files.size());
  for (const auto& f : inspected.plan.files)
    out.push_back({f.rel, f.size, inspected.cd[static_cast<size_t>(f.index)].crc});
  return out;
}

}  // namespace quastel::unzipparts
