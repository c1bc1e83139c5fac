#include "net/setup_server.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/held_files.h"
#include "core/format.h"
#include "core/log.h"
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

constexpr std::string_view partialInfoHeader = "Quastel partial download 1";
// An info file is a few short lines.
constexpr size_t partialInfoLimit = 16 * 1024;

std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') return std::nullopt;
  return line.substr(key.size() + 1);
}

}  // namespace

std::string formatPartialInfo(const PartialInfo& info) {
  return sformat("%s\nurl %s\nlength %d\nvalidator %s\n", partialInfoHeader, info.url, info.length,
                 info.validator);
}

std::optional<PartialInfo> parsePartialInfo(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;  // every line ends
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != 4 || lines[0] != partialInfoHeader) return std::nullopt;
  auto url = field(lines[1], "url");
  auto length = field(lines[2], "length");
  auto validator = field(lines[3], "validator");
  if (!url || !length || !validator || url->empty() || validator->empty()) return std::nullopt;
  // The length as it was written: no leading zero, and at most 19 digits.
  std::optional<uint64_t> bytes = parseDecimal(*length);
  if (!bytes || length->size() > 19 || (*length)[0] == '0') return std::nullopt;
  PartialInfo info{std::string(*url), *bytes, std::string(*validator)};
  for (std::string_view part : {*url, *validator})
    if (part.find('\r') != std::string_view::npos) return std::nullopt;
  return info;
}

namespace {

// What an earlier run kept of a download: its info and how many bytes of
// the archive are there.
struct KeptBytes {
  PartialInfo info;
  uint64_t bytes = 0;
  std::string tail;  // a complete archive's last confirmedTail bytes, for its check
};

// A complete kept archive is confirmed by its last bytes against the
// server's: they hold its end record (the end of the central directory and
// its comment lie in an archive's last 64 KiB), which a torn or zeroed end
// does not match. One byte would not do: an archive without a comment ends
// in 0x00, like a zeroed one.
constexpr uint64_t confirmedTail = 64 * 1024;

// Reads `size` bytes at `offset`, as far as the file has them.
Result<std::string> readSpan(const fs::path& path, uint64_t offset, uint64_t size) {
  Result<files::File> f = files::openRead(path);
  if (!f) return f.takeError();
  std::string out(size, '\0');
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = f->readAt(offset + got, out.data() + got, out.size() - got);
    if (!n) return n.takeError();
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// The bytes an earlier run kept of `url`, when they can be continued; kept
// files that cannot be are removed, with one log-file line saying why.
std::optional<KeptBytes> keptBytes(const PartialArchive& into, std::string_view url) {
  std::error_code fileEc, infoEc;
  const bool hasFile = fs::exists(files::longPath(into.file), fileEc),
             hasInfo = fs::exists(files::longPath(into.info), infoEc);
  if (!hasFile && !hasInfo) return std::nullopt;
  std::string why;
  KeptBytes kept;
  if (!hasInfo) {
    why = "it has no info file (the reply it came from could not be continued)";
  } else if (Result<std::string> text = files::readWholeFile(into.info, partialInfoLimit); !text) {
    why = "its info file cannot be read: " + text.error().message();
  } else if (std::optional<PartialInfo> info = parsePartialInfo(*text); !info) {
    why = "its info file is damaged";
  } else if (info->url != url) {
    why = "it came from " + info->url;
  } else if (!hasFile) {
    why = "its archive file is missing";
  } else if (std::error_code ec; (kept.bytes = fs::file_size(files::longPath(into.file), ec)), ec) {
    why = "its size cannot be read: " + ec.message();
  } else if (kept.bytes > info->length) {
    why = sformat("it holds %d bytes of an archive of %d", kept.bytes, info->length);
  } else {
    kept.info = std::move(*info);
    if (kept.bytes < kept.info.length) return kept;
    const uint64_t n = std::min(confirmedTail, kept.bytes);
    Result<std::string> tail = readSpan(into.file, kept.bytes - n, n);
    if (tail && tail->size() == n) {
      kept.tail = std::move(*tail);
      return kept;
    }
    why = tail ? "its last bytes cannot be read" : "it cannot be read: " + tail.error().message();
  }
  log::filef("Downloading %s from the start: the part an earlier run kept cannot be continued: %s\n",
             url, why);
  (void)files::removeFile(into.info);
  (void)files::removeFile(into.file);
  return std::nullopt;
}

// Why a 206 is not the rest that was asked for; empty when it is.
std::string rangeProblem(const HttpResponse& r, uint64_t first, const PartialInfo& info) {
  const uint64_t last = info.length - 1;
  if (!r.contentRange) return "the server's 206 reply has no usable Content-Range";
  const ContentRange& got = *r.contentRange;
  if (got.first != first || got.last != last)
    return sformat("the server sent bytes %d-%d when asked for %d-%d", got.first, got.last, first, last);
  if (!got.total) return "the server's Content-Range gives no length";
  if (*got.total != info.length)
    return sformat("the archive's length changed from %d to %d bytes", info.length, *got.total);
  if (r.contentLength && static_cast<uint64_t>(*r.contentLength) != last - first + 1)
    return sformat("the server's 206 reply declares %d bytes for a range of %d", *r.contentLength,
                   last - first + 1);
  if (std::string v = rangeValidator(r); !v.empty() && v != info.validator)
    return sformat("the archive's validator changed from %s to %s", info.validator, v);
  return {};
}

// One download into a PartialArchive: at most one GET of the rest of what
// an earlier run kept, then, where that is not taken, one from the start.
class Download {
 public:
  Download(HttpClient& http, std::string_view url, const PartialArchive& into,
           const std::function<void(float)>& onProgress, const FileGrown& onFileGrown)
      : http_(http), url_(url), into_(into), onProgress_(onProgress), onFileGrown_(onFileGrown) {}

  DownloadResult run() {
    if (std::optional<KeptBytes> kept = keptBytes(into_, url_); kept && kept->bytes > 0) {
      HttpResult r = rest(*kept);
      if (startOver_.empty()) return finish(std::move(r));
      log::filef("Downloading %s from the start: %s\n", url_, startOver_);
      startOver_.clear();
      early_.reset();
    }
    return finish(whole());
  }

 private:
  // A GET of what is missing; a complete archive is asked for its last
  // bytes.
  HttpResult rest(const KeptBytes& kept) {
    const uint64_t length = kept.info.length;
    const bool complete = kept.bytes == length;
    const uint64_t first = complete ? length - kept.tail.size() : kept.bytes;
    std::string tail;  // the complete archive's last bytes, as the server has them
    HttpHandler handler;
    handler.onResponse = [&](const HttpResponse& r) {
      if (r.status == 200) {
        log::filef("Downloading %s from the start: the server sent the whole archive for the rest "
                   "(it changed, or the server sends no ranges)\n",
                   url_);
        return begin(r);
      }
      if (r.status == 416) {
        startOver_ = sformat("the server answered the range with %s", r.statusText);
        return false;
      }
      if (r.status != 206) {
        early_ = errorf("bad status: %s", r.statusText);
        return false;
      }
      if (std::string why = rangeProblem(r, first, kept.info); !why.empty()) {
        startOver_ = std::move(why);
        return false;
      }
      if (complete) return true;  // the byte is checked below
      log::filef("Continuing the download of %s at %d of %d bytes\n", url_, kept.bytes, length);
      return resume(kept);
    };
    handler.onData = [&](std::string_view chunk) -> std::optional<Error> {
      if (!writer_) {
        tail.append(chunk);
        if (tail.size() > kept.tail.size()) return Error("the server sent more than the bytes asked for");
        return std::nullopt;
      }
      return write(chunk);
    };
    HttpResult r =
        http_.get(url_, handler, {.range = ByteRange{first, length - 1}, .ifRange = kept.info.validator});
    if (complete && !writer_ && !early_ && startOver_.empty() && r.response && r.response->status == 206 &&
        !r.error) {
      if (tail != kept.tail) {
        startOver_ = sformat("the last %d bytes of the archive an earlier run kept differ from the server's",
                             kept.tail.size());
      } else {
        log::filef("Continuing the download of %s at %d of %d bytes: complete, its last %d bytes confirmed\n",
                   url_, length, length, kept.tail.size());
        resumedAt_ = length;
        if (Status held = heldfiles::holdKept(into_.file); !held) {
          early_ = held.error();
        } else {
          held_ = true;
          if (onProgress_) onProgress_(1.0f);
          if (onFileGrown_)
            if (Status s = onFileGrown_(into_.file, length, length); !s) early_ = s.error();
        }
      }
    }
    return r;
  }

  // A plain GET of the whole archive.
  HttpResult whole() {
    HttpHandler handler;
    handler.onResponse = [&](const HttpResponse& r) {
      if (r.status != 200) {
        early_ = errorf("bad status: %s", r.statusText);
        return false;
      }
      return begin(r);
    };
    handler.onData = [&](std::string_view chunk) { return write(chunk); };
    return http_.get(url_, handler);
  }

  // A 200: the archive from its first byte, replacing whatever was kept.
  // The old info file goes first and the emptied file reaches the disk
  // before the new info file does, so no run ever takes the old bytes for
  // the new reply's.
  bool begin(const HttpResponse& r) {
    (void)files::removeFile(into_.info);
    if (Status s = files::makeDirs(into_.file.parent_path(), 0755); !s) return fail(s.error());
    // Others may read it while it is written: the extraction follows the
    // download this way.
    Result<files::File> f =
        files::createOrTruncate(into_.file, {.sharedReadWrite = true, .sharedDelete = true});
    if (!f) return fail(f.error());
    file_ = std::move(*f);
    if (!take()) return false;
    (void)file_->sync();
    const std::string validator = rangeValidator(r);
    if (r.contentLength && *r.contentLength > 0 && !validator.empty()) {
      PartialInfo info{std::string(url_), static_cast<uint64_t>(*r.contentLength), validator};
      if (!writeInfo(info)) (void)files::removeFile(into_.info);
    } else if (!r.contentLength || *r.contentLength > 0) {
      log::filef("The download of %s cannot be continued by a later run: the reply has no %s\n", url_,
                 r.contentLength ? "validator (ETag or Last-Modified)" : "declared length");
    }
    writer_ = ProgressWriter{r.contentLength.value_or(-1), 0, &*file_, onProgress_};
    return true;
  }

  // A matching 206: the rest is appended to the kept bytes.
  bool resume(const KeptBytes& kept) {
    Result<files::File> f = files::openAppend(into_.file, {.sharedReadWrite = true, .sharedDelete = true});
    if (!f) return fail(f.error());
    file_ = std::move(*f);
    if (!take()) return false;
    resumedAt_ = kept.bytes;
    writer_ = ProgressWriter{static_cast<int64_t>(kept.info.length), static_cast<int64_t>(kept.bytes),
                             &*file_, onProgress_};
    // The bar starts where the kept bytes end, and the extraction takes
    // them at once.
    if (onProgress_) onProgress_(static_cast<float>(writer_->Written) / static_cast<float>(writer_->Total));
    if (onFileGrown_)
      if (Status s = onFileGrown_(into_.file, kept.bytes, kept.info.length); !s) return fail(s.error());
    return true;
  }

  // Holds the archive file against other runs' clean-ups while this run
  // has it; the hold outlives a Cancel, the file too.
  bool take() {
    if (Status held = heldfiles::holdKept(into_.file); !held) return fail(held.error());
    held_ = true;
    return true;
  }

  bool writeInfo(const PartialInfo& info) {
    return bool(files::writeWholeFileDurably(into_.info, formatPartialInfo(info), {.mode = 0600}));
  }

  std::optional<Error> write(std::string_view chunk) {
    Result<size_t> n = writer_->Write(chunk);
    if (!n) return n.error();
    if (onFileGrown_) {
      // Written straight to the file: other handles see it now.
      std::optional<uint64_t> length;
      if (writer_->Total >= 0) length = static_cast<uint64_t>(writer_->Total);
      if (Status s = onFileGrown_(into_.file, static_cast<uint64_t>(writer_->Written), length); !s)
        return s.error();
    }
    return std::nullopt;
  }

  bool fail(Error e) {
    early_ = std::move(e);
    return false;
  }

  DownloadResult finish(HttpResult r) {
    if (file_) (void)file_->close();
    DownloadResult out;
    if (held_) out.path = into_.file;
    out.resumedAt = resumedAt_;
    if (!r.response)
      out.error = std::move(r.error);
    else if (early_)
      out.error = std::move(early_);
    else
      out.error = std::move(r.error);
    return out;
  }

  HttpClient& http_;
  std::string_view url_;
  const PartialArchive& into_;
  const std::function<void(float)>& onProgress_;
  const FileGrown& onFileGrown_;
  std::optional<files::File> file_;
  std::optional<ProgressWriter> writer_;
  std::optional<Error> early_;  // what stopped the reply, beyond the transfer's own error
  std::string startOver_;       // why the reply to the range was not taken
  bool held_ = false;
  uint64_t resumedAt_ = 0;
};

}  // namespace

DownloadResult downloadClientZip(HttpClient& http, std::string_view url, const PartialArchive& into,
                                 const std::function<void(float)>& onProgress,
                                 const FileGrown& onFileGrown) {
  if (Status s = validateUrl(url); !s) return {{}, s.error()};
  return Download(http, url, into, onProgress, onFileGrown).run();
}

}  // namespace quastel
