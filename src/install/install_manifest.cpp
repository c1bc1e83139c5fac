#include "install/install_manifest.h"

#include <optional>
#include <system_error>

#include "core/file.h"
#include "core/file_copy.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/text_reader.h"
#include "install/version_store.h"
#include "zip/unzip_parts.h"

namespace quastel {

namespace fs = std::filesystem;

namespace {

// Line 1: the format's name and version. Line 2: the entry count. Then one
// line per file: CRC (8 hex digits), archive size, file size, file time,
// the path's length in bytes, a blank and the path itself (any bytes).
constexpr std::string_view header = "quastel-install-manifest 1\n";

Error damaged(const fs::path& path, std::string_view what) {
  return Error(sformat("install manifest %s cannot be read: %s", path, what));
}


}  // namespace

fs::path manifestPath(const fs::path& appDir, std::string_view version, std::string_view year) {
  return versionDir(appDir, version) / fromUtf8(sformat("Client%s.manifest", year));
}

Status writeManifest(const fs::path& path, const fs::path& clientFolder, const WrittenEntries& written,
                     const std::map<std::string, fs::path>& elsewhere) {
  std::string text(header);
  text += sformat("%d\n", written.size());
  for (const auto& w : written) {
    const auto moved = elsewhere.find(w.path);
    const fs::path file = moved != elsewhere.end() ? moved->second : clientFolder / fromUtf8(w.path).make_preferred();
    std::error_code ec;
    const uint64_t size = fs::file_size(files::longPath(file), ec);
    if (ec) return pathError("stat", file, ec);
    std::optional<int64_t> time = files::fileTime(file, ec);
    if (!time) return pathError("stat", file, ec);
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(w.crc));
    text += sformat("%s %d %d %d %d ", crc, w.size, size, *time, w.path.size());
    text += w.path;
    text += '\n';
  }
  if (text.size() > maxManifestBytes) return Error("the install manifest would be too large");
  Result<files::File> file = files::createOrTruncate(path, {.mode = 0644, .durable = true});
  if (!file) return file.takeError();
  Status s = file->write(text);
  Status closed = file->close();
  if (s) s = closed;
  if (!s) (void)files::removeFile(path);
  return s;
}

void recordManifest(const fs::path& path, const fs::path& clientFolder, const WrittenEntries& written,
                    const std::map<std::string, fs::path>& elsewhere) {
  if (Status s = writeManifest(path, clientFolder, written, elsewhere); !s)
    log::filef("The install manifest %s was not written: %s\n", path, s.error().message());
}

Result<InstallManifest> readManifest(const fs::path& path) {
  Result<std::string> text = files::readWholeFile(path, maxManifestBytes);
  if (!text) return text.takeError();
  TextReader in{*text};
  if (!in.rest.starts_with(header)) return damaged(path, "not a manifest of this program's format");
  in.rest.remove_prefix(header.size());
  uint64_t count = 0;
  if (!in.number(count) || !in.literal("\n")) return damaged(path, "no entry count");
  if (count > maxArchiveEntries) return damaged(path, "too many entries");
  InstallManifest out;
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    ManifestEntry e;
    size_t nameLen = 0;
    std::string name;
    if (in.rest.size() < 8 || !in.hex(e.crc) || !in.literal(" ") || !in.number(e.size) ||
        !in.literal(" ") || !in.number(e.fileSize) || !in.literal(" ") || !in.number(e.fileTime) ||
        !in.literal(" ") || !in.number(nameLen) || !in.literal(" ") || !in.bytes(nameLen, name) ||
        !in.literal("\n"))
      return damaged(path, sformat("entry %d", i));
    // Only a path an archive entry could give: the delta moves and copies
    // the files a manifest names, never one outside the client folder.
    if (Result<std::string> rel = unzipparts::relativePath(name); !rel || rel->empty() || *rel != name)
      return damaged(path, sformat("entry %d names no file inside the client folder", i));
    if (!out.emplace(std::move(name), e).second) return damaged(path, sformat("entry %d given twice", i));
  }
  if (!in.rest.empty()) return damaged(path, "data after the last entry");
  return out;
}

}  // namespace quastel
