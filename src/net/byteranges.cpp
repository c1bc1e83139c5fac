#include "net/byteranges.h"

#include <system_error>

#include "core/format.h"
#include "core/strings.h"

namespace quastel {

namespace {

// What a well-formed reply keeps small: the text before the first
// delimiter, the padding after one, and a part's head.
constexpr size_t maxPreamble = 1024;
constexpr size_t maxPadding = 256;
constexpr size_t maxPartHead = 4096;

}  // namespace

std::string byterangesBoundary(std::string_view contentType) {
  const size_t semicolon = contentType.find(';');
  if (asciiLower(trimSpace(contentType.substr(0, semicolon))) != "multipart/byteranges" ||
      semicolon == std::string_view::npos)
    return {};
  std::string_view params = contentType.substr(semicolon + 1);
  while (!params.empty()) {
    const size_t next = params.find(';');
    std::string_view param = trimSpace(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || asciiLower(trimSpace(param.substr(0, eq))) != "boundary") continue;
    std::string_view value = trimSpace(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // A boundary is 1 to 70 characters, none of them a control character.
    if (value.empty() || value.size() > 70) return {};
    for (unsigned char c : value)
      if (c < 0x20 || c > 0x7e) return {};
    return std::string(value);
  }
  return {};
}

ByterangesReader::ByterangesReader(std::string boundary, std::vector<ContentRange> asked)
    : delimiter_("--" + boundary), asked_(std::move(asked)), done_(asked_.size(), false) {}

std::optional<Error> ByterangesReader::fail(std::string message) {
  state_ = State::failed;
  return Error("a multipart range reply " + message, std::make_error_code(std::errc::bad_message));
}

std::optional<Error> ByterangesReader::startPart() {
  std::optional<ContentRange> range;
  std::string_view head = pending_;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || asciiLower(trimSpace(line.substr(0, colon))) != "content-range") continue;
    if (range) return fail("has a part with two Content-Ranges");
    range = parseContentRange(trimSpace(line.substr(colon + 1)));
    if (!range) return fail(sformat("has a part with Content-Range \"%s\"", printableText(line.substr(colon + 1))));
  }
  pending_.clear();
  if (!range) return fail("has a part without a Content-Range");
  if (!range->total) return fail("has a part without the file's length");
  if (total_ && *total_ != *range->total) return fail("gives two lengths of the file");
  total_ = range->total;
  for (size_t i = 0; i < asked_.size(); ++i) {
    if (asked_[i].first != range->first || asked_[i].last != range->last) continue;
    if (done_[i]) return fail(sformat("sends bytes %d-%d twice", range->first, range->last));
    current_ = i;
    left_ = range->last - range->first + 1;
    asked_[i].total = range->total;
    state_ = State::body;
    return std::nullopt;
  }
  return fail(sformat("sends bytes %d-%d, which were not asked for", range->first, range->last));
}

std::optional<Error> ByterangesReader::feed(std::string_view in, const OnBytes& onBytes) {
  while (!in.empty()) {
    switch (state_) {
      case State::failed:
        return Error("a multipart range reply was refused", std::make_error_code(std::errc::bad_message));
      case State::epilogue:
        return std::nullopt;  // whatever follows the closing delimiter
      case State::body: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        const ContentRange& part = asked_[current_];
        if (std::optional<Error> e = onBytes(part, part.last + 1 - left_, in.substr(0, n))) {
          state_ = State::failed;
          return e;
        }
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) {
          done_[current_] = true;
          state_ = State::delimiter;
        }
        continue;
      }
      case State::delimiter: {
        // CRLF and the delimiter, right after the part's last byte.
        const size_t want = 2 + delimiter_.size();
        const size_t n = std::min(want - pending_.size(), in.size());
        pending_.append(in.substr(0, n));
        in.remove_prefix(n);
        if (pending_.size() < want) continue;
        if (pending_ != "\r\n" + delimiter_) return fail("has a part longer than its Content-Range");
        pending_.clear();
        state_ = State::afterBoundary;
        continue;
      }
      default:
        break;
    }
    // The small pieces between the parts' bytes, a byte at a time.
    pending_.push_back(in.front());
    in.remove_prefix(1);
    if (state_ == State::preamble) {
      if (pending_.size() > maxPreamble + delimiter_.size() + 2) return fail("does not begin with its boundary");
      if (!pending_.ends_with(delimiter_)) continue;
      const size_t at = pending_.size() - delimiter_.size();
      if (at != 0 && (at < 2 || pending_.compare(at - 2, 2, "\r\n") != 0)) continue;
      pending_.clear();
      state_ = State::afterBoundary;
    } else if (state_ == State::afterBoundary) {
      if (pending_ == "--") {
        pending_.clear();
        state_ = State::epilogue;
      } else if (pending_.ends_with("\r\n")) {
        for (char c : std::string_view(pending_).substr(0, pending_.size() - 2))
          if (c != ' ' && c != '\t') return fail("has text after a boundary");
        pending_.clear();
        state_ = State::head;
      } else if (pending_.size() > maxPadding) {
        return fail("has text after a boundary");
      }
    } else if (state_ == State::head) {
      if (pending_ == "\r\n" || pending_.ends_with("\r\n\r\n")) {
        if (std::optional<Error> e = startPart()) return e;
      } else if (pending_.size() > maxPartHead) {
        return fail("has a part head that does not end");
      }
    }
  }
  return std::nullopt;
}

std::optional<Error> ByterangesReader::finish() const {
  if (state_ == State::failed)
    return Error("a multipart range reply was refused", std::make_error_code(std::errc::bad_message));
  if (state_ != State::epilogue)
    return Error("a multipart range reply ended early", std::make_error_code(std::errc::bad_message));
  for (size_t i = 0; i < asked_.size(); ++i)
    if (!done_[i])
      return Error(sformat("a multipart range reply lacks bytes %d-%d", asked_[i].first, asked_[i].last),
                   std::make_error_code(std::errc::bad_message));
  return std::nullopt;
}

}  // namespace quastel
