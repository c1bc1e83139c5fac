// The one shared HTTP client of the process. Every request of the program,
// to the setup server and to PlaceLauncher alike, goes through one instance
// made in the entry and passed down: GETs without a body, HTTP/1.1, no proxy whatever
// the environment says, TLS verified (against a given CA bundle or the
// system's roots), connections kept alive and reused, at most 10 redirects,
// gzip accepted and decoded, no time-outs, only http and https allowed, and
// a request that starts on https follows only https redirects.
//
// The body is pushed to the caller as it arrives, so a download streams to
// disk and is never held whole in memory. A client's requests go one at a
// time over its kept connection; another() makes a client of the same
// settings for requests side by side (a delta update's single ranges).
//
// A GET may ask for one byte range of a file (a delta update reads an
// archive's directory and changed entries that way, a broken download goes on
// where it stopped): it then carries Range and, with a validator, If-Range,
// and asks for no content encoding, so the bytes are the file's own. Whether
// the server answered the range (206 with the matching Content-Range) is the
// caller's to judge: a 200 is the whole file, as servers without ranges or
// with a changed file answer.
//
// A GET may also ask for several ranges at once (Range: bytes=a-b,c-d,...).
// Only a 206 multipart/byteranges reply is then read, as it streams in
// (net/byteranges.h): each part's bytes go to onRangeData with their offset
// in the file. Any other reply (a 200 with the whole file, a 400, 416 or
// 501, a 206 of one range) is left unread once its head has been seen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace quastel {

// libcurl's result codes (CURLcode) as std::error_code, so callers can ask
// an error which transport failure it was (e.g. too many redirects).
const std::error_category& curlCategory();

// Whether the text parses as an absolute URL; the error reads
// parse "<url>": <reason>. The scheme is checked by the request itself.
Status validateUrl(std::string_view url);

// "Content-Range: bytes first-last/total" of a 206 ("/*": total unknown).
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

struct HttpResponse {
  long status = 0;          // e.g. 404
  std::string statusText;   // the code and the reason phrase: "404 Not Found"
  // The declared length of the body as it will be handed over; absent when
  // the reply declares none or when a content encoding (gzip) was decoded.
  std::optional<int64_t> contentLength;
  // The validators of the reply, as sent (an ETag with its quotes); empty
  // when absent or not plain printable text of at most 256 bytes.
  std::string etag = {};
  std::string lastModified = {};
  // Absent when the reply has none, it does not parse, or the body was
  // decoded (its bytes are then not the file's).
  std::optional<ContentRange> contentRange = {};
  // As sent, when plain printable text of at most 256 bytes.
  std::string contentType = {};
};

// "bytes first-last/total" or "bytes first-last/*"; anything else (an
// unsatisfied "*/total" included) is no range.
std::optional<ContentRange> parseContentRange(std::string_view value);

// What a later range request of the same file sends as If-Range: the strong
// ETag, else Last-Modified; empty when the reply has neither (a weak ETag
// never matches a range request).
std::string rangeValidator(const HttpResponse& response);

// One byte range: `first` to `last` inclusive, or to the end of the file;
// with `suffix`, the last `suffix` bytes of the file instead (a file's tail
// before its length is known).
struct ByteRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;
  std::optional<uint64_t> suffix = {};
};

// What a GET asks beyond its URL.
struct HttpRequest {
  std::optional<ByteRange> range;
  // With a range: If-Range, so that a changed file comes whole (200), never
  // as a range of other bytes. Must be a value rangeValidator() gave.
  std::string ifRange;
  // Several ranges instead (two or more, each with its `last`, ascending and
  // apart): the reply is read only as a 206 multipart/byteranges.
  std::vector<ByteRange> ranges = {};
};

struct HttpClientOptions {
  // PEM certificates trusted instead of the system's roots; empty means the
  // system's trust store.
  std::string caPem;
};

// What a request asks of its caller while the reply arrives.
struct HttpHandler {
  // Called once with the head of the final reply (after redirects). Return
  // false to leave the body unread; get() then returns the response at once.
  std::function<bool(const HttpResponse&)> onResponse;
  // Called for each chunk of the (decoded) body; an Error stops the transfer
  // and is returned by get() as it is.
  std::function<std::optional<Error>(std::string_view chunk)> onData;
  // For a request of several ranges, instead of onData: bytes of the part
  // `part` (one of the ranges asked for, with the file's total) that start
  // at `offset` in the file. The parts' own errors (a part not asked for,
  // one that breaks off...) come back from get() with the code
  // std::errc::bad_message.
  std::function<std::optional<Error>(const ContentRange& part, uint64_t offset, std::string_view bytes)>
      onRangeData = {};
};

// The outcome of one GET.
//  - response empty, error set: no reply arrived (name lookup, connection,
//    TLS, redirect limit, scheme not allowed, an https request redirected
//    to http, ...). The error's text names the
//    method and the URL, like: Get "https://host/version": <reason>.
//  - response set, error set: the reply came but reading its body failed, or
//    onData returned that error.
//  - response set, no error: the reply was handled completely (or onResponse
//    declined the body).
struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<Error> error;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  virtual ~HttpClient() = default;

  // Safe to call from several threads; requests are serialised.
  virtual HttpResult get(std::string_view url, const HttpHandler& handler, const HttpRequest& request) = 0;
  HttpResult get(std::string_view url, const HttpHandler& handler) { return get(url, handler, {}); }

  // A client with the same settings and connections of its own, for
  // requests that go side by side with this one's.
  virtual Result<std::shared_ptr<HttpClient>> another() const;

  // Convenience: the whole body as text (for small replies).
  struct TextReply {
    HttpResponse response;
    std::string body;
  };
  // Reads the body only when the status is 200; otherwise `body` is empty.
  // Same error cases as get(); a body of more than `limit` bytes (after
  // decoding) stops the transfer with an error that reads
  // "the reply is larger than N bytes" (std::errc::file_too_large).
  struct TextResult {
    std::optional<TextReply> reply;
    std::optional<Error> error;
  };
  TextResult getText(std::string_view url, size_t limit = SIZE_MAX);
};

}  // namespace quastel
