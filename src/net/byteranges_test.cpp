/*
 * Checks the reader of multipart range replies against bodies built by hand. A table of whole,
 * reordered, malformed and truncated bodies runs through one loop, which feeds each body to a
 * fresh reader, collects the bytes handed on by file offset, and then asks finish() for the
 * verdict. The remaining tests cover reading the boundary from a Content-Type and an error raised
 * by the receiver itself.
 */
#include "net/byteranges.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace quastel;

namespace {

TEST(Byteranges, TheBoundaryComesFromAMultipartByterangesTypeOnly) {
  EXPECT_EQ(byterangesBoundary("multipart/byteranges; boundary=00000000001"), "00000000001");
  // Type and parameter names match in any letter case, another parameter may come first, and the
  // quotes let the boundary hold a space and a colon.
  EXPECT_EQ(byterangesBoundary("Multipart/ByteRanges;charset=x; Boundary=\"a b:c\""), "a b:c");
  EXPECT_EQ(byterangesBoundary("multipart/byteranges"), "");
  EXPECT_EQ(byterangesBoundary("multipart/mixed; boundary=x"), "");
  EXPECT_EQ(byterangesBoundary("application/zip"), "");
  // MIME allows a boundary at most 70 characters, so 71 counts as having none.
  EXPECT_EQ(byterangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'x')), "");
}

// A reply of parts as servers write them: each part's head, its bytes, the
// next delimiter.
std::string part(const std::string& head, const std::string& bytes, const std::string& boundary = "BND") {
  // The leading line break belongs to the delimiter, not to the bytes before it, so parts can be
  // joined end to end without changing any part's length.
  return "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\n" + head + "\r\n\r\n" + bytes;
}
const std::string closing = "\r\n--BND--\r\n";

TEST(Byteranges, WellFormedRepliesGiveExactlyTheBytesAskedForAndOthersAreRefused) {
  // The file: 100 bytes 'a'..; asked: 2-4 and 10-13.
  std::string file;
  // The values run from '!' to 'z' and repeat only after 90 bytes, so the bytes at 2-4 and 10-13
  // all differ and one handed on at a wrong offset within them shows up.
  for (int i = 0; i < 100; ++i) file.push_back(static_cast<char>('!' + i % 90));
  // The totals are left open, as a request does not know them; the callback below expects 100,
  // taken from the parts.
  const std::vector<ContentRange> asked = {{2, 4, std::nullopt}, {10, 13, std::nullopt}};
  const std::string p1 = part("Content-Range: bytes 2-4/100", file.substr(2, 3));
  // The lower-case field name makes each case that uses this part also check that letter case does
  // not matter.
  const std::string p2 = part("content-range: bytes 10-13/100", file.substr(10, 4));
  struct Case {
    const char* name;
    std::string body;
    bool whole;          // finish() passes
    // When empty, feed()'s result is not looked at and finish() alone decides, as for a body that
    // merely ends too soon.
    std::string error;   // the start of the first error's text, when any
  };
  // In the case outside the total, 10-13/12 cannot be right because a file of 12 bytes ends at
  // offset 11. In the one longer than its range, 10-13 announces 4 bytes and 5 come, so the fifth
  // stands where the delimiter must begin.
  const std::vector<Case> cases = {
      {"nginx's form", p1 + p2 + closing, true, ""},
      {"the parts in another order", p2 + p1 + closing, true, ""},
      {"Go's form (no line break first), padding after a boundary",
       "--BND \t\r\nContent-Range: bytes 2-4/100\r\n\r\n" + file.substr(2, 3) + p2 + closing, true, ""},
      {"a preamble and an epilogue", "some text\r\n--BND\r\nContent-Range: bytes 2-4/100\r\n\r\n" + file.substr(2, 3) +
                                        p2 + closing + "trailing words",
       true, ""},
      {"another boundary", part("Content-Range: bytes 2-4/100", file.substr(2, 3), "OTHER") + p2 + closing, false, ""},
      {"no boundary in the first KiB", std::string(2000, 'x') + p1 + p2 + closing, false,
       "a multipart range reply does not begin with its boundary"},
      {"a part not asked for", p1 + part("Content-Range: bytes 20-23/100", file.substr(20, 4)) + closing, false,
       "a multipart range reply sends bytes 20-23, which were not asked for"},
      {"a part overlapping one asked for", p1 + part("Content-Range: bytes 9-13/100", file.substr(9, 5)) + closing,
       false, "a multipart range reply sends bytes 9-13, which were not asked for"},
      {"a part twice", p1 + p1 + p2 + closing, false, "a multipart range reply sends bytes 2-4 twice"},
      {"a part outside the total", p1 + part("Content-Range: bytes 10-13/12", file.substr(10, 4)) + closing, false,
       "a multipart range reply has a part with Content-Range"},
      {"two totals", p1 + part("Content-Range: bytes 10-13/101", file.substr(10, 4)) + closing, false,
       "a multipart range reply gives two lengths of the file"},
      {"no total", p1 + part("Content-Range: bytes 10-13/*", file.substr(10, 4)) + closing, false,
       "a multipart range reply has a part without the file's length"},
      {"a part without Content-Range", p1 + part("X-Other: 1", file.substr(10, 4)) + closing, false,
       "a multipart range reply has a part without a Content-Range"},
      {"a part longer than its range", p1 + part("Content-Range: bytes 10-13/100", file.substr(10, 5)) + closing,
       false, "a multipart range reply has a part longer than its Content-Range"},
      {"truncated in a part", p1 + part("Content-Range: bytes 10-13/100", file.substr(10, 2)), false, ""},
      {"truncated before the closing delimiter", p1 + p2, false, ""},
      {"a part missing", p1 + closing, false, ""},
      {"no parts at all", "--BND--\r\n", false, ""},
      {"a single-part body", file.substr(2, 3), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed whole, and fed a byte at a time: the same outcome.
    for (size_t step : {c.body.size(), size_t{1}}) {
      // The reader keeps its place between calls, so each way of feeding needs its own.
      ByterangesReader reader("BND", asked);
      std::map<uint64_t, char> got;
      std::optional<Error> error;
      // A step of the body's size makes one call; a step of 1 splits every head and delimiter
      // across calls. The loop ends at the first error, since reading cannot go on after one.
      for (size_t at = 0; at < c.body.size() && !error; at += step)
        error = reader.feed(std::string_view(c.body).substr(at, step),
                            [&](const ContentRange& part, uint64_t offset, std::string_view bytes) {
                              EXPECT_EQ(part.total, std::optional<uint64_t>(100));
                              EXPECT_GE(offset, part.first);
                              // The range is inclusive: all of 2-4 gives 2 + 3 = 5, which is last
                              // + 1.
                              EXPECT_LE(offset + bytes.size(), part.last + 1);
                              // Keying by file offset makes the order of the parts and the size of
                              // the chunks irrelevant to the checks below.
                              for (size_t i = 0; i < bytes.size(); ++i) got[offset + i] = bytes[i];
                              return std::optional<Error>();
                            });
      if (!c.error.empty()) {
        // ASSERT leaves the test here, so the error is not dereferenced when there is none.
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->message().starts_with(c.error)) << error->message();
        EXPECT_EQ(error->code(), std::make_error_code(std::errc::bad_message));
      }
      // Asked after a failed feed() too: a reader that has refused a body must not report it
      // whole.
      std::optional<Error> end = reader.finish();
      EXPECT_EQ(!end, c.whole) << (end ? end->message() : "whole");
      if (end) {
        EXPECT_EQ(end->code(), std::make_error_code(std::errc::bad_message));
      }
      // Whatever was handed on is the file's own bytes of an asked range.
      for (const auto& [offset, byte] : got) {
        // This holds for refused bodies as well, where earlier good parts may already have been
        // handed on.
        EXPECT_TRUE((offset >= 2 && offset <= 4) || (offset >= 10 && offset <= 13)) << offset;
        EXPECT_EQ(byte, file[offset]) << offset;
      }
      if (c.whole) {
        // 3 bytes of 2-4 and 4 of 10-13.
        EXPECT_EQ(got.size(), 7u);
        EXPECT_EQ(reader.done(), (std::vector<bool>{true, true}));
      }
    }
  }
}

// The receiver refuses the first bytes while the same chunk still holds a second good part and the
// closing delimiter, so the reader has to stop in the middle of a feed() call.
TEST(Byteranges, AnErrorOfTheReceiverStopsTheReading) {
  ByterangesReader reader("BND", {{0, 1, std::nullopt}, {5, 6, std::nullopt}});
  const std::string body = part("Content-Range: bytes 0-1/9", "ab") + part("Content-Range: bytes 5-6/9", "fg") + closing;
  std::optional<Error> e = reader.feed(body, [](const ContentRange&, uint64_t, std::string_view) {
    return std::optional<Error>(Error("disk full"));
  });
  ASSERT_TRUE(e);
  // The receiver's own text comes back unchanged, with nothing put around it.
  EXPECT_EQ(e->message(), "disk full");
  EXPECT_TRUE(reader.finish());
  // The first range's bytes were offered but refused, so it does not count as done.
  EXPECT_EQ(reader.done(), (std::vector<bool>{false, false}));
}

}  // namespace
