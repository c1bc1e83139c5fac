#include "net/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/constants.h"
#include "core/format.h"
#include "core/strings.h"
#include "net/byteranges.h"
#include "net/http_client_platform.h"

namespace quastel {

namespace {

class CurlCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override {
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
};

std::error_code curlCode(CURLcode rc) { return {static_cast<int>(rc), curlCategory()}; }

std::once_flag globalInitOnce;
CURLcode globalInitResult = CURLE_OK;

// The head of one reply as the header callback sees it. A transfer that
// follows redirects sees several; only the one that is not followed is
// handed to the caller.
struct Head {
  long status = 0;
  std::string statusText;
  bool hasLocation = false;
  bool chunked = false;
  bool encoded = false;
  std::optional<int64_t> contentLength;
  std::string etag, lastModified, contentType;
  std::optional<ContentRange> contentRange;
};

// The body goes to the handler in blocks that end where the body reaches a
// multiple of this size. libcurl hands over a TLS record (16 KiB) at a time;
// a download written to disk 256 KiB at a time costs the kernel half as much
// as record by record, and its reader is told a sixteenth as often. Blocks
// that end on those boundaries keep the file's writes aligned, so the page
// cache holds it in large pieces: dropping a 250 MB archive written so takes
// the kernel 10 ms, and 28 ms when its blocks had any length.
constexpr size_t bodyBlockSize = size_t{256} << 10;
// At the end of a turn of reading, a block whose first byte has waited this
// long goes as it is, so a slow or paused reply reaches the handler as it
// comes, not a block later.
constexpr std::chrono::milliseconds bodyBlockWait{100};

struct Transfer {
  const HttpHandler* handler = nullptr;
  const HttpRequest* request = nullptr;
  std::optional<ByterangesReader> parts;  // a multipart reply to several ranges
  Head head;
  std::optional<HttpResponse> response;
  bool declined = false;
  std::optional<Error> callbackError;
  // A 206 of one range: the body holds that range's bytes, never more.
  std::optional<uint64_t> rangeBytes;
  std::string block;  // body bytes not yet handed on
  uint64_t handed = 0;  // body bytes handed on so far
  std::chrono::steady_clock::time_point blockSince;  // when the block's first byte came
};

// Hands the first `n` gathered body bytes to the handler; false once it has
// refused them (its error is kept for get()).
bool handOn(Transfer& t, size_t n) {
  if (t.callbackError) return false;
  if (n == 0) return true;
  std::optional<Error> err = t.handler->onData(std::string_view(t.block).substr(0, n));
  t.block.erase(0, n);
  t.handed += n;
  t.blockSince = std::chrono::steady_clock::now();
  if (!err) return true;
  t.callbackError = std::move(*err);
  return false;
}

bool handOnAll(Transfer& t) { return handOn(t, t.block.size()); }

std::string_view trimmed(std::string_view s) { return trimSpace(s); }

bool headerIs(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  if (asciiLower(line.substr(0, name.size())) != name) return false;
  *value = trimmed(line.substr(name.size() + 1));
  return true;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  if (!startsWith(asciiLower(value.substr(0, 6)), "bytes ")) return std::nullopt;
  std::string_view rest = trimSpace(value.substr(6));
  size_t dash = rest.find('-'), slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  std::optional<uint64_t> first = parseDecimal(rest.substr(0, dash));
  std::optional<uint64_t> last = parseDecimal(rest.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  std::string_view total = rest.substr(slash + 1);
  if (total != "*") {
    r.total = parseDecimal(total);
    if (!r.total || *r.total <= *last) return std::nullopt;
  }
  return r;
}

namespace {

// A validator is sent back as it came, in a header of our own: only plain
// printable text of a sane length is taken.
std::string validatorText(std::string_view value) {
  if (value.empty() || value.size() > 256) return {};
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return {};
  return std::string(value);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Once the final reply has begun, every further line is one of its own:
  // the trailer fields after a chunked body (blank ones too) start no reply.
  if (t->response) return n;
  std::string_view line(data, n);
  if (startsWith(line, "HTTP/")) {
    t->head = Head{};
    // "HTTP/1.1 404 Not Found": the status text is everything after the
    // version, as the server wrote it.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size()
                                                                                  : line.find(' '));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    // Shown to the user and logged: a readable length, no control characters.
    t->head.statusText = printableText(rest);
    long code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      code = code * 10 + (rest[i] - '0');
    t->head.status = code;
    return n;
  }
  std::string_view value;
  if (trimmed(line).empty()) {
    Head& h = t->head;
    if (h.status < 200) return n;  // 1xx: an interim reply, the real one follows
    if (h.status >= 300 && h.status < 400 && h.hasLocation) return n;  // followed
    HttpResponse r;
    r.status = h.status;
    r.statusText = h.statusText;
    // A decoded body no longer has the declared length.
    if (!h.chunked && !h.encoded) r.contentLength = h.contentLength;
    r.etag = h.etag;
    r.lastModified = h.lastModified;
    if (!h.encoded) r.contentRange = h.contentRange;
    r.contentType = h.contentType;
    t->response = r;
    if (r.status == 206 && r.contentRange)
      t->rangeBytes = r.contentRange->last - r.contentRange->first + 1;
    if (t->handler->onResponse && !t->handler->onResponse(*t->response)) {
      t->declined = true;
      return 0;  // stops the transfer; the body stays unread
    }
    if (const auto& asked = t->request->ranges; asked.size() >= 2) {
      // Several ranges: a multipart reply of them, or nothing.
      std::string boundary = byterangesBoundary(r.contentType);
      if (r.status != 206 || h.encoded || boundary.empty()) {
        t->declined = true;
        return 0;
      }
      std::vector<ContentRange> ranges;
      for (const ByteRange& b : asked) ranges.push_back({b.first, b.last.value_or(b.first), std::nullopt});
      t->parts.emplace(std::move(boundary), std::move(ranges));
    }
    return n;
  }
  if (headerIs(line, "location", &value)) {
    t->head.hasLocation = !value.empty();
  } else if (headerIs(line, "content-length", &value)) {
    std::optional<uint64_t> v = parseDecimal(value);
    if (v && *v <= static_cast<uint64_t>(INT64_MAX)) t->head.contentLength = static_cast<int64_t>(*v);
  } else if (headerIs(line, "etag", &value)) {
    t->head.etag = validatorText(value);
  } else if (headerIs(line, "last-modified", &value)) {
    t->head.lastModified = validatorText(value);
  } else if (headerIs(line, "content-type", &value)) {
    t->head.contentType = validatorText(value);
  } else if (headerIs(line, "content-range", &value)) {
    t->head.contentRange = parseContentRange(value);
  } else if (headerIs(line, "transfer-encoding", &value)) {
    if (contains(asciiLower(value), "chunked")) t->head.chunked = true;
  } else if (headerIs(line, "content-encoding", &value)) {
    if (!value.empty() && asciiLower(value) != "identity") t->head.encoded = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->parts) {
    if (t->callbackError) return 0;
    std::optional<Error> err = t->parts->feed(std::string_view(data, n), t->handler->onRangeData);
    if (!err) return n;
    t->callbackError = std::move(*err);
    return 0;
  }
  if (!t->response || !t->handler->onData) return n;
  if (t->rangeBytes && t->handed + t->block.size() + n > *t->rangeBytes) {
    // Nothing past the range reaches the handler, whatever the reply's
    // length says (or when it says none).
    if (!t->callbackError)
      t->callbackError = Error(sformat("the server sent more than the %d bytes of the range it answered",
                                       *t->rangeBytes));
    return 0;
  }
  if (t->block.capacity() < bodyBlockSize) t->block.reserve(bodyBlockSize + CURL_MAX_WRITE_SIZE);
  if (t->block.empty()) t->blockSince = std::chrono::steady_clock::now();
  t->block.append(data, n);
  if (t->block.size() >= bodyBlockSize) {
    // Up to the last boundary the body has passed; the rest waits.
    const uint64_t boundary = (t->handed + t->block.size()) / bodyBlockSize * bodyBlockSize;
    if (!handOn(*t, static_cast<size_t>(boundary - t->handed))) return 0;
  }
  return n;
}

// libcurl calls this after every turn of reading, once the connection has
// nothing more for now and before it waits for more (and at least once a
// second while it waits): a block that has waited bodyBlockWait goes here.
int onTransferTurn(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->callbackError) return 1;  // 1 stops the transfer
  if (t->block.empty() || std::chrono::steady_clock::now() - t->blockSince < bodyBlockWait) return 0;
  return handOnAll(*t) ? 0 : 1;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(CURL* curl, std::string caPem) : curl_(curl), caPem_(std::move(caPem)) {}
  ~CurlHttpClient() override { curl_easy_cleanup(curl_); }

  Status configure();
  HttpResult get(std::string_view url, const HttpHandler& handler, const HttpRequest& request) override;
  Result<std::shared_ptr<HttpClient>> another() const override { return create({caPem_}); }

 private:
  std::mutex mutex_;
  CURL* curl_;
  std::string caPem_;
  char errorText_[CURL_ERROR_SIZE] = {};
};

Status CurlHttpClient::configure() {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errorText_);
  // Directly to the host in the URL, whatever http_proxy and friends say.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTP_CONTENT_DECODING, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // No time-outs of our own. libcurl's connect phase (TCP and TLS) has a
  // built-in limit of 300 s that 0 does not switch off; the largest value it
  // takes (about 24 days) leaves only the system's own connect time-out.
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX / 1000));
  set(CURLOPT_TIMEOUT, 0L);
  const std::string userAgent = "QuastelBootstrapper/" + std::string(bootstrapperVersion);
  set(CURLOPT_USERAGENT, userAgent.c_str());
  if (!caPem_.empty()) {
    // Only the given certificates are trusted: drop libcurl's built-in bundle
    // and folder so the system's roots are not added to them.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    // Schannel has no CA folder at all and says so.
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(curl_, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      if (rc == CURLE_NOT_BUILT_IN) rc = CURLE_OK;
    }
    curl_blob blob{caPem_.data(), caPem_.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (long bits = detail::platformSslOptions()) set(CURLOPT_SSL_OPTIONS, bits);
  if (rc != CURLE_OK)
    return Error(sformat("set up HTTP client: %s", curl_easy_strerror(rc)), curlCode(rc));
  return {};
}

// The URL's own scheme, or empty when it names none. libcurl would guess a
// scheme for "host/path" and go out to a host nobody named; we never guess.
std::string_view urlScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return {};
  for (char c : url.substr(1, colon - 1))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  return url.substr(0, colon);
}

// The request's own headers, freed with it.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  }
};

HttpResult CurlHttpClient::get(std::string_view url, const HttpHandler& handler, const HttpRequest& request) {
  if (urlScheme(url).empty())
    return {std::nullopt, Error(sformat("Get \"%s\": unsupported protocol scheme \"\"", url),
                                curlCode(CURLE_UNSUPPORTED_PROTOCOL))};
  std::lock_guard lock(mutex_);
  Transfer t;
  t.handler = &handler;
  t.request = &request;
  const std::string u(url);
  errorText_[0] = '\0';
  // A request that starts on https stays on https: a redirect to plain http
  // would hand the reply (an executable, an archive) to anyone on the way.
  const bool secure = asciiLower(urlScheme(url)) == "https";
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl_, CURLOPT_URL, u.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, onTransferTurn);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  // A range is of the file's own bytes: no content encoding is asked for.
  std::string range;
  HeaderList headers;
  if (request.range) {
    if (request.range->suffix)
      range.append("-").append(std::to_string(*request.range->suffix));
    else
      range = std::to_string(request.range->first) + "-" +
              (request.range->last ? std::to_string(*request.range->last) : std::string());
  }
  for (const ByteRange& r : request.ranges)
    range.append(range.empty() ? "" : ",").append(sformat("%d-%d", r.first, r.last.value_or(r.first)));
  if (!range.empty()) {
    const std::string validator = validatorText(request.ifRange);
    if (!validator.empty() && !headers.add("If-Range: " + validator))
      return {std::nullopt, Error(sformat("Get \"%s\": out of memory", u), curlCode(CURLE_OUT_OF_MEMORY))};
  }
  curl_easy_setopt(curl_, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, range.empty() ? "gzip" : nullptr);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.list);
  CURLcode rc = curl_easy_perform(curl_);
  curl_easy_setopt(curl_, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  // The handle outlives this call; leave it no pointers into this frame.
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
  // The last bytes: the end of a whole body, or what came of one that broke
  // off. A handler that refuses them fails a transfer that went well.
  if (!handOnAll(t) && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
  if (t.parts && rc == CURLE_OK) {
    if (std::optional<Error> whole = t.parts->finish()) {
      t.callbackError = std::move(*whole);
      rc = CURLE_WRITE_ERROR;
    }
  }

  HttpResult result;
  result.response = std::move(t.response);
  if (rc == CURLE_OK) {
    if (!result.response)
      result.error = Error(sformat("Get \"%s\": no reply", u), curlCode(CURLE_GOT_NOTHING));
    return result;
  }
  if (result.response) {
    if (t.declined) return result;
    if (t.callbackError) {
      result.error = std::move(t.callbackError);
      return result;
    }
  }
  std::string reason = errorText_[0] ? std::string(errorText_) : curl_easy_strerror(rc);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  // https itself is always allowed, so this can only be a redirect's target.
  if (secure && rc == CURLE_UNSUPPORTED_PROTOCOL)
    reason = "refused a redirect from https to another scheme: " + reason;
  if (result.response)
    result.error = Error(reason, curlCode(rc));  // the body broke off
  else
    result.error = Error(sformat("Get \"%s\": %s", u, reason), curlCode(rc));
  return result;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::another() const {
  return Error("this client makes no second connection");
}

std::string rangeValidator(const HttpResponse& response) {
  if (!response.etag.empty() && !startsWith(response.etag, "W/")) return response.etag;
  return response.lastModified;
}

const std::error_category& curlCategory() {
  static const CurlCategory category;
  return category;
}

Status validateUrl(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return Error(sformat("parse \"%s\": out of memory", url));
  const std::string u(url);
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return Error(sformat("parse \"%s\": %s", url, curl_url_strerror(rc)));
  return {};
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  std::call_once(globalInitOnce, [] { globalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalInitResult != CURLE_OK)
    return Error(sformat("set up HTTP client: %s", curl_easy_strerror(globalInitResult)),
                 curlCode(globalInitResult));
  CURL* curl = curl_easy_init();
  if (!curl) return Error("set up HTTP client: out of memory");
  auto client = std::make_shared<CurlHttpClient>(curl, std::move(options.caPem));
  if (Status s = client->configure(); !s) return s.error();
  return std::shared_ptr<HttpClient>(std::move(client));
}

HttpClient::TextResult HttpClient::getText(std::string_view url, size_t limit) {
  std::string body;
  HttpHandler handler;
  handler.onResponse = [](const HttpResponse& r) { return r.status == 200; };
  handler.onData = [&body, limit](std::string_view chunk) -> std::optional<Error> {
    if (chunk.size() > limit - body.size())
      return Error(sformat("the reply is larger than %d bytes", limit),
                   std::make_error_code(std::errc::file_too_large));
    body.append(chunk);
    return std::nullopt;
  };
  HttpResult r = get(url, handler);
  TextResult out;
  out.error = std::move(r.error);
  if (r.response) out.reply = TextReply{std::move(*r.response), std::move(body)};
  return out;
}

}  // namespace quastel
