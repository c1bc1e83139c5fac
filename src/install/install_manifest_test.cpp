// The install manifest's reader: its numbers are strict decimals (the CRC
// hexadecimal), each within its field's type, and nothing else reads.
#include "install/install_manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/file.h"
#include "support/temp_dir.h"

namespace quastel {
namespace {

namespace fs = std::filesystem;

TEST(InstallManifestTest, NumbersAreStrictDecimalsOfTheirFieldsTypes) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / "Client2016.manifest";
  // One entry "a.txt" whose size, file size and file time are given.
  auto read = [&](const std::string& count, const std::string& crc, const std::string& size,
                  const std::string& fileSize, const std::string& fileTime, const std::string& nameLen) {
    const std::string text = "quastel-install-manifest 1\n" + count + "\n" + crc + " " + size + " " + fileSize + " " +
                             fileTime + " " + nameLen + " a.txt\n";
    EXPECT_TRUE(files::writeWholeFile(path, text));
    return readManifest(path);
  };
  struct Case {
    const char *count, *crc, *size, *fileSize, *fileTime, *nameLen;
    bool reads;
    uint64_t wantSize = 0;
    int64_t wantTime = 0;
  } cases[] = {
      {"1", "0000abcd", "10", "10", "1700000000", "5", true, 10, 1700000000},
      {"01", "0000ABCD", "007", "7", "-5", "05", true, 7, -5},  // leading zeros; a time before 1970
      {"1", "0000abcd", "18446744073709551615", "0", "9223372036854775807", "5", true, UINT64_MAX, INT64_MAX},
      {"1", "0000abcd", "0", "0", "-9223372036854775808", "5", true, 0, INT64_MIN},
      {"1", "0000abcd", "0", "0", "-0", "5", true, 0, 0},
      {"1", "0000abcd", "18446744073709551616", "0", "0", "5", false},
      {"1", "0000abcd", "0", "0", "9223372036854775808", "5", false},
      {"1", "0000abcd", "0", "0", "-9223372036854775809", "5", false},
      {"1", "0000abcd", "-1", "0", "0", "5", false},
      {"1", "0000abcd", "+1", "0", "0", "5", false},
      {"1", "0000abcd", "0", "0", "+1", "5", false},
      {"1", "0000abcd", "0", "0", "-", "5", false},
      {"1", "0000abcd", "0", "0", "--1", "5", false},
      {"1", "0000abcd", "1e3", "0", "0", "5", false},
      {"1", "0000abcd", "0x1", "0", "0", "5", false},
      {"1", "0000abcd", "", "0", "0", "5", false},
      {"1", "0000abcd", "0", "0", "0", "-5", false},
      {"1", "0000abcd", "0", "0", "0", "4", false},
      {"-1", "0000abcd", "0", "0", "0", "5", false},
      {"+1", "0000abcd", "0", "0", "0", "5", false},
      {" 1", "0000abcd", "0", "0", "0", "5", false},
      {"1", "1ffffffff", "0", "0", "0", "5", false},  // a CRC beyond 32 bits
      {"1", "wxyz1234", "0", "0", "0", "5", false},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.count) + "|" + c.size + "|" + c.fileTime + "|" + c.nameLen;
    Result<InstallManifest> m = read(c.count, c.crc, c.size, c.fileSize, c.fileTime, c.nameLen);
    ASSERT_EQ(bool(m), c.reads) << label;
    if (!m) {
      EXPECT_NE(m.error().message().find("cannot be read"), std::string::npos) << label;
      continue;
    }
    ASSERT_EQ(m->count("a.txt"), 1u) << label;
    EXPECT_EQ(m->at("a.txt").size, c.wantSize) << label;
    EXPECT_EQ(m->at("a.txt").fileTime, c.wantTime) << label;
    EXPECT_EQ(m->at("a.txt").crc, 0xabcdu) << label;
  }
}

}  // namespace
}  // namespace quastel
