#include "net/setup_server.h"

#include "core/file.h"
#include "core/held_files.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/strings.h"

namespace quastel {

std::string SetupServer::url(std::string_view path) const {
  return sformat("https://%s/%s", host, path);
}

namespace {

// Both version queries: only the path and the context of a missing reply
// differ.
Result<std::string> getVersion(const SetupServer& server, std::string_view path,
                               std::string_view noReplyFormat) {
  HttpClient::TextResult r = server.http->getText(server.url(path), maxVersionReply);
  if (!r.reply) return errorf(noReplyFormat, *r.error);
  if (r.reply->response.status != 200)
    return errorf("server returned status: %s", r.reply->response.statusText);
  if (r.error && r.error->is(std::errc::file_too_large))
    return Error(sformat("the version reply is larger than %d bytes", maxVersionReply),
                 std::make_error_code(std::errc::file_too_large));
  if (r.error) return *r.error;
  return std::string(trimSpace(r.reply->body));
}

}  // namespace

Result<std::string> getLatestClientVersion(const SetupServer& server) {
  return getVersion(server, "version", "failed to fetch version: %w");
}

Result<std::string> getLatestBootstrapperVersion(const SetupServer& server) {
  return getVersion(server, "bootstrapperversion", "failed to fetch bootstrapper version: %w");
}

std::string clientArchiveUrl(const SetupServer& server, std::string_view version,
                             std::string_view year, std::string_view lane) {
  return sformat("https://%s/%s-%sClient-%s.zip", server.host, version, year, lane);
}

Result<size_t> ProgressWriter::Write(std::string_view block) {
  if (Status written = File->write(block); !written) return written.takeError();
  const size_t n = block.size();
  Written += static_cast<int64_t>(n);
  if (Total > 0 && OnProgress)
    OnProgress(static_cast<float>(Written) / static_cast<float>(Total));
  return n;
}

namespace {

// A new "client-*.zip" in `dir`, held from the start (heldfiles) so that no
// other run's sweep takes it, and removed at the latest when this process
// ends. Others may read it (the hold) and delete it (a Cancel removes it
// mid-download). Should a sweep have taken a name in the instant between its
// making and its hold, the file is that sweep's and another is made.
Result<files::File> createHeldArchive(const fs::path& dir) {
  for (int attempt = 0;; ++attempt) {
    Result<files::File> f =
        files::createNew(dir, "client-", ".zip", {.sharedReadWrite = true, .sharedDelete = true});
    if (!f) return f;
    Status held = heldfiles::hold(f->path());
    if (held || attempt == 10) return f;
  }
}

}  // namespace

DownloadResult downloadClientZip(HttpClient& http, std::string_view url,
                                 const std::function<void(float)>& onProgress,
                                 const FileGrown& onFileGrown) {
  if (Status s = validateUrl(url); !s) return {{}, s.error()};
  std::optional<Error> early;  // bad status or no temporary file: nothing to hand back
  std::optional<ProgressWriter> writer;
  std::optional<files::File> file;
  fs::path path;
  HttpHandler handler;
  handler.onResponse = [&](const HttpResponse& r) {
    if (r.status != 200) {
      early = errorf("bad status: %s", r.statusText);
      return false;
    }
    Result<fs::path> dir = temporaryDir();
    // Others may read it while it is written: the extraction follows the
    // download this way.
    Result<files::File> f = dir ? createHeldArchive(*dir) : Result<files::File>(dir.takeError());
    if (!f) {
      early = f.error();
      return false;
    }
    path = f->path();
    file = std::move(*f);
    writer = ProgressWriter{r.contentLength.value_or(-1), 0, &*file, onProgress};
    return true;
  };
  handler.onData = [&](std::string_view chunk) -> std::optional<Error> {
    Result<size_t> n = writer->Write(chunk);
    if (!n) return n.error();
    if (onFileGrown) {
      // Written straight to the file: other handles see it now.
      std::optional<uint64_t> length;
      if (writer->Total >= 0) length = static_cast<uint64_t>(writer->Total);
      if (Status s = onFileGrown(path, static_cast<uint64_t>(writer->Written), length); !s) return s.error();
    }
    return std::nullopt;
  };
  HttpResult r = http.get(url, handler);
  if (file) (void)file->close();
  if (!r.response) return {std::move(path), std::move(r.error)};
  if (early) return {{}, std::move(early)};
  return {std::move(path), std::move(r.error)};
}

}  // namespace quastel
