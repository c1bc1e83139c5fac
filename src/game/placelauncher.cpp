#include "game/placelauncher.h"

#include <limits>
#include <new>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "game/url.h"

namespace quastel {

namespace {

using json = nlohmann::json;

// Finds where the first JSON value of a stream ends, chunk by chunk, so that
// nothing behind it is read: a reply may go on (or stall) after its value.
// It follows only strings and brackets; checking the value is the parser's
// job, and the parser stops at the same place or earlier.
class FirstValueScanner {
 public:
  static constexpr size_t npos = std::string_view::npos;

  // The offset in `chunk` just past the first value, or npos while it lasts.
  size_t feed(std::string_view chunk) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      const char c = chunk[i];
      switch (kind_) {
        case Kind::none:
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
          if (c == '{' || c == '[') {
            kind_ = Kind::container;
            depth_ = 1;
          } else if (c == '"') {
            kind_ = Kind::string;
          } else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
            kind_ = Kind::scalar;
          } else {
            return i + 1;  // no JSON value starts so; the parser says why
          }
          break;
        case Kind::scalar:
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' ||
              c == '{' || c == '}' || c == '[' || c == ']' || c == '"')
            return i;
          break;
        case Kind::string:
          if (escape_) escape_ = false;
          else if (c == '\\') escape_ = true;
          else if (c == '"') return i + 1;
          break;
        case Kind::container:
          if (inString_) {
            if (escape_) escape_ = false;
            else if (c == '\\') escape_ = true;
            else if (c == '"') inString_ = false;
          } else if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) return i + 1;
          }
          break;
      }
    }
    return npos;
  }

 private:
  enum class Kind { none, scalar, string, container };
  Kind kind_ = Kind::none;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
};

enum class Field { other, status, joinScriptUrl, message };

// Letter case is ignored the way a Unicode upper-casing sees it: besides
// ASCII, U+017F (long s) counts as 's' and U+0131 (dotless i) as 'i'.
bool keyMatches(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (char want : name) {
    if (k >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      if (asciiLower(std::string_view(&key[k], 1))[0] != want) return false;
      ++k;
      continue;
    }
    const std::string_view rest = key.substr(k);
    if (want == 's' && rest.starts_with("\xC5\xBF")) k += 2;
    else if (want == 'i' && rest.starts_with("\xC4\xB1")) k += 2;
    else return false;
  }
  return k == key.size();
}

Field fieldFor(std::string_view key) {
  if (keyMatches(key, "status")) return Field::status;
  if (keyMatches(key, "joinscripturl")) return Field::joinScriptUrl;
  if (keyMatches(key, "message")) return Field::message;
  return Field::other;
}

// Fills the record from the parser's events. Only the members of the
// top-level object count; a wrong type is remembered and decoding goes on,
// so that a syntax error later in the value is the one reported.
class RespReader {
 public:
  explicit RespReader(placeLauncherResp& out) : out_(out) {}

  bool null() {
    if (depth_ == 1 && field_ == Field::message) out_.Message.reset();
    return true;
  }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(json::number_integer_t v) {
    if (depth_ == 1 && field_ == Field::status) {
      out_.Status = v;
      return true;
    }
    return scalar("number");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ == 1 && field_ == Field::status) {
      if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max()))
        return mismatch("number " + std::to_string(v), "a 64-bit integer");
      out_.Status = static_cast<int64_t>(v);
      return true;
    }
    return scalar("number");
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    return scalar("number " + text);
  }
  bool string(json::string_t& v) {
    if (depth_ == 1) {
      if (field_ == Field::joinScriptUrl) {
        out_.JoinScriptURL = v;
        return true;
      }
      if (field_ == Field::message) {
        out_.Message = v;
        return true;
      }
    }
    return scalar("string");
  }
  bool binary(json::binary_t&) { return scalar("binary"); }
  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) field_ = fieldFor(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntaxError_ = e.what();
    return false;
  }

  std::optional<Error> error() const {
    if (syntaxError_) return Error(*syntaxError_);
    if (typeError_) return Error(*typeError_);
    return std::nullopt;
  }

 private:
  bool mismatch(const std::string& got, std::string_view want) {
    if (!typeError_) {
      std::string where = depth_ == 0 ? std::string("the reply")
                          : field_ == Field::status ? std::string("\"status\"")
                                                    : std::string("\"joinScriptUrl\"");
      typeError_ = sformat("cannot decode %s into %s: %s wanted", got, where, want);
    }
    return true;
  }
  // A value that is neither the record nor one of its typed fields.
  bool scalar(const std::string& what) {
    if (depth_ == 0) return mismatch(what, "an object");
    if (depth_ == 1 && field_ == Field::status) return mismatch(what, "a 64-bit integer");
    if (depth_ == 1 && field_ == Field::joinScriptUrl) return mismatch(what, "a string");
    if (depth_ == 1 && field_ == Field::message) out_.Message.reset();
    return true;
  }
  bool open(const std::string& what) {
    if (depth_ == 0 && what != "object") mismatch(what, "an object");
    if (depth_ == 1) scalar(what);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  placeLauncherResp& out_;
  size_t depth_ = 0;
  Field field_ = Field::other;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

}  // namespace

Result<placeLauncherResp> decodePlaceLauncherResp(std::string_view body) {
  FirstValueScanner scanner;
  if (size_t end = scanner.feed(body); end != FirstValueScanner::npos) body = body.substr(0, end);
  // Bytes that are not UTF-8 (a Latin-1 message, say) read as U+FFFD, as
  // tolerant JSON decoders read them, rather than failing the launch. The
  // scanner looks only at ASCII, so where the value ends does not change.
  const std::string text = toValidUtf8(body);
  placeLauncherResp resp;
  RespReader reader(resp);
  try {
    const bool parsed = json::sax_parse(text.begin(), text.end(), &reader,
                                        json::input_format_t::json, /*strict=*/false);
    if (auto e = reader.error()) return *e;
    if (!parsed) return Error("invalid JSON");
  } catch (const std::exception& e) {  // out of memory, or a library fault
    return Error(e.what());
  }
  return resp;
}

bool isPlaceLauncherURL(std::string_view script) {
  Result<std::string> path = urlPath(script);
  return path && contains(asciiLower(*path), "placelauncher");
}

Result<placeLauncherResp> placeLauncherGet(HttpClient& http, std::string_view url,
                                           const PauseFunction& pause) {
  std::optional<Error> failure;
  for (int attempt = 1; attempt <= placeLauncherAttempts; ++attempt) {
    std::string body;
    FirstValueScanner scanner;
    bool complete = false;
    std::optional<int64_t> declared;
    int64_t received = 0;
    HttpHandler handler;
    handler.onResponse = [&](const HttpResponse& r) {
      declared = r.contentLength;
      return r.status == 200;
    };
    handler.onData = [&](std::string_view chunk) -> std::optional<Error> {
      if (complete) return Error("the reply's JSON value is complete");
      received += static_cast<int64_t>(chunk.size());
      const size_t end = scanner.feed(chunk);
      const std::string_view part = end == FirstValueScanner::npos ? chunk : chunk.substr(0, end);
      if (part.size() > maxPlaceLauncherReply - body.size())
        return Error(sformat("the reply is larger than %d bytes", maxPlaceLauncherReply),
                     std::make_error_code(std::errc::file_too_large));
      body.append(part);
      if (end == FirstValueScanner::npos) return std::nullopt;
      complete = true;
      // A value that ends the declared body lets the transfer finish, so the
      // connection stays open for the next poll. Anything else behind it is
      // not waited for: the transfer stops here.
      if (end == chunk.size() && declared && received == *declared) return std::nullopt;
      return Error("the reply's JSON value is complete");
    };

    HttpResult result = http.get(url, handler);
    if (!result.response) {
      failure = result.error ? *result.error : Error("no reply");
      if (pause) pause();
      continue;
    }
    if (result.response->status != 200)
      return errorf("PlaceLauncher returned: %s", result.response->statusText);
    if (result.error && !complete)
      return errorf("invalid PlaceLauncher response: %w", *result.error);
    Result<placeLauncherResp> resp = decodePlaceLauncherResp(body);
    if (!resp) return errorf("invalid PlaceLauncher response: %w", resp.error());
    return resp;
  }
  return errorf("PlaceLauncher request failed: %w", *failure);
}

Result<std::string> resolveJoinScript(HttpClient& http, std::string_view script,
                                      const StatusCallback& status, const PauseFunction& pause) {
  if (script.empty()) return Error("no game start script was provided");
  if (!isPlaceLauncherURL(script)) return std::string(script);

  for (int poll = 1; poll <= placeLauncherPolls; ++poll) {
    Result<placeLauncherResp> resp = placeLauncherGet(http, script, pause);
    if (!resp) return resp.takeError();
    if (resp->Status == 1) {
      if (status) status(sformat("Waiting for the game server to start... (%d)", poll));
      if (pause) pause();
      continue;
    }
    if (resp->Status == 2) {
      if (resp->JoinScriptURL.empty())
        return Error("PlaceLauncher matched the game but served no join script");
      log::printf("Join script: %s\n", printableText(resp->JoinScriptURL));
      return std::move(resp->JoinScriptURL);
    }
    if (resp->Message && !resp->Message->empty())
      return errorf("the game request was rejected: %s", printableText(*resp->Message));
    return errorf("the game request was rejected (status %d)", resp->Status);
  }
  return Error("timed out waiting for the game server to start");
}

Result<std::string> resolveJoinScript(HttpClient& http, std::string_view script,
                                      const StatusCallback& status,
                                      std::chrono::milliseconds delay) {
  return resolveJoinScript(http, script, status, [delay] { std::this_thread::sleep_for(delay); });
}

}  // namespace quastel
