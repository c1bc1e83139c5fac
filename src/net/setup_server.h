// The setup server: the one HTTPS host that serves the latest client and
// bootstrapper versions, the bootstrapper executable and the client archives.
// Stages take a SetupServer so tests can point them at a local server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "net/http_client.h"

namespace quastel {

struct SetupServer {
  std::string host;  // setupHost: a host name, optionally ":port"
  std::shared_ptr<HttpClient> http;
  // The update key, minisign's public key line (net/signature.h): when set,
  // the bootstrapper asset and the client archives must come with its
  // signature. Empty: no signatures are asked for.
  std::string updateKey = {};

  // "https://<host>/<path>" with the path put in as it is.
  std::string url(std::string_view path) const;
};

// The build's setting (QUASTEL_SETUP_HOST) and its embedded CA (QUASTEL_SETUP_CA,
// empty for the system's trust store).
std::string_view defaultSetupHost();
std::string_view defaultSetupCaPem();
// The build's QUASTEL_UPDATE_KEY (minisign's public key line), empty when the
// build has none.
std::string_view defaultUpdateKey();

// Trimmed version texts; on failure the text is absent. A version is a short
// text: a reply of more than maxVersionReply bytes fails as soon as it
// grows past that.
inline constexpr size_t maxVersionReply = 4096;
Result<std::string> getLatestClientVersion(const SetupServer& server);
Result<std::string> getLatestBootstrapperVersion(const SetupServer& server);

// "https://%s/%s-%sClient-%s.zip" with host, version, year and lane.
std::string clientArchiveUrl(const SetupServer& server, std::string_view version,
                             std::string_view year, std::string_view lane);

// Counts the bytes written to a file and reports the fraction done.
struct ProgressWriter {
  int64_t Total = -1;   // declared length, -1 when none
  int64_t Written = 0;
  files::File* File = nullptr;  // the download's, which closes it
  std::function<void(float)> OnProgress;

  // Writes the block; on success adds it to Written and, when Total > 0,
  // reports float(Written) / float(Total).
  Result<size_t> Write(std::string_view block);
};

// Where a client archive is downloaded to and kept until it is installed:
// a download that broke off (a dropped connection, a server that stopped
// answering, a kill, the window closed) goes on where it stopped when the
// next run downloads the same archive.
struct PartialArchive {
  std::filesystem::path file;  // the archive's bytes as far as they came
  std::filesystem::path info;  // beside it: the reply they came from (PartialInfo)
};

// The info file: what a later run needs to ask for the rest, written (and
// on the disk) once the reply's head has arrived, before its first byte is
// written. Only a reply that declares its length and carries a validator
// (a strong ETag, else Last-Modified) can be continued; for any other the
// info file is not written and the next run starts afresh. The text, lines
// ending in "\n":
//   Quastel partial download 1
//   url <the URL>
//   length <the archive's whole length in bytes>
//   validator <the ETag as sent, quotes included, or the Last-Modified date>
struct PartialInfo {
  std::string url;
  uint64_t length = 0;
  std::string validator;
  friend bool operator==(const PartialInfo&, const PartialInfo&) = default;
};
std::string formatPartialInfo(const PartialInfo& info);
// Absent unless the text is exactly such a file.
std::optional<PartialInfo> parsePartialInfo(std::string_view text);

struct DownloadResult {
  // The archive file when the download made or continued it; it is held
  // (core/held_files) until the caller releases it (to keep it for the next
  // run) or removes it. Empty when the download never got to it.
  std::filesystem::path path;
  std::optional<Error> error;
  // The bytes an earlier run had downloaded that this one kept (0: the
  // archive came from its first byte).
  uint64_t resumedAt = 0;
};
// `onFileGrown`, when given, is told after each successful write that the
// first `bytes` bytes of the file at `path` are on disk and can be read
// through a handle of one's own (the extraction follows the file this way
// while it arrives), and the archive's whole length when it is known; when
// the download continues, first at once for the bytes already there. An
// error from it stops the download with that error.
using FileGrown = std::function<Status(const std::filesystem::path& path, uint64_t bytes,
                                       std::optional<uint64_t> length)>;
// Downloads the URL into `into`. With nothing to continue, one plain GET.
// With bytes of the same URL from an earlier run (and its info file), one
// GET of the rest ("Range: bytes=N-" and If-Range with the validator): a 206
// with exactly that Content-Range (the saved length) is appended; a 200 (the
// file changed, or the server has no ranges) starts over with its body.
// Bytes complete up to the saved length are confirmed by a range GET of
// their last 64 KiB (the end record's place) before they are trusted. Any other answer to the range (another
// Content-Range or length, 416) is followed by one plain GET from the start;
// each start-over writes one log-file line saying why. Other statuses fail
// as a plain download does ("bad status: %s") and keep the bytes for the
// next run. Progress is Written / length over the whole archive, so it
// starts from the bytes already there.
DownloadResult downloadClientZip(HttpClient& http, std::string_view url, const PartialArchive& into,
                                 const std::function<void(float)>& onProgress,
                                 const FileGrown& onFileGrown = {});

}  // namespace quastel
