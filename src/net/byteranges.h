// The body of a 206 multipart/byteranges reply (several ranges asked in one
// request), read as it streams in: each part's head, then exactly the bytes
// its Content-Range announces, then the next delimiter. Every part must be
// one of the ranges asked for, each at most once, all of one file's total;
// the reply is whole when the closing delimiter has come and every range
// asked for has. Anything else is an error of the code std::errc::bad_message
// (a server that cannot be trusted with several ranges), and no byte of a
// part that is not wanted is handed on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http_client.h"

namespace quastel {

// The boundary of a "multipart/byteranges; boundary=..." Content-Type (a
// quoted one unquoted), empty when it is not such a type or has none.
std::string byterangesBoundary(std::string_view contentType);

class ByterangesReader {
 public:
  // `asked`: the ranges of the request, inclusive (first..last).
  ByterangesReader(std::string boundary, std::vector<ContentRange> asked);

  // Bytes of part `part` (one of the asked ranges, with the total the parts
  // gave) starting at file offset `offset`.
  using OnBytes = std::function<std::optional<Error>(const ContentRange& part, uint64_t offset, std::string_view)>;

  // The next bytes of the body; an error stops the reading for good (an
  // error of onBytes is passed on as it is).
  std::optional<Error> feed(std::string_view chunk, const OnBytes& onBytes);
  // After the body's end: whether it was whole.
  std::optional<Error> finish() const;

  // Which asked ranges have come whole so far, in the order asked.
  const std::vector<bool>& done() const { return done_; }

 private:
  enum class State { preamble, afterBoundary, head, body, delimiter, epilogue, failed };
  std::optional<Error> fail(std::string message);
  std::optional<Error> startPart();

  std::string delimiter_;  // "--" + boundary
  std::vector<ContentRange> asked_;
  std::vector<bool> done_;
  std::optional<uint64_t> total_;
  State state_ = State::preamble;
  std::string pending_;  // bytes of a head or delimiter not yet complete
  size_t current_ = 0;   // the asked range whose bytes come now
  uint64_t left_ = 0;    // of its bytes
  uint64_t preambleSeen_ = 0;
};

}  // namespace quastel
