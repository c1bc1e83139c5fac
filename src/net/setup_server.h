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

// Streams the URL into a new "client-*.zip" in the temporary directory.
// The path comes back with the error too when the copy failed after the file
// was made, and the caller removes it; an empty path means nothing was made.
struct DownloadResult {
  std::filesystem::path path;
  std::optional<Error> error;
};
// `onFileGrown`, when given, is told after each successful write that the
// first `bytes` bytes of the file at `path` are on disk and can be read
// through a handle of one's own (the extraction follows the file this way
// while it arrives), and the reply's declared length when it has one. An
// error from it stops the download with that error.
using FileGrown = std::function<Status(const std::filesystem::path& path, uint64_t bytes,
                                       std::optional<uint64_t> length)>;
DownloadResult downloadClientZip(HttpClient& http, std::string_view url,
                                 const std::function<void(float)>& onProgress,
                                 const FileGrown& onFileGrown = {});

}  // namespace quastel
