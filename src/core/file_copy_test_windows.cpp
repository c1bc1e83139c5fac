// The delta's copy of an unchanged file while a virus scanner looks at the
// new file: the copy opens it again for its flush, and must share it with
// the scanner, or the whole delta gives way to the full download.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "core/file.h"
#include "core/file_copy.h"
#include "support/file_holder.h"
#include "support/temp_dir.h"

namespace quastel {
namespace {

namespace fs = std::filesystem;

TEST(DeltaCopy, SharesTheNewFileWithAScannerThatOpenedIt) {
  for (unsigned mode : {0644u, 0444u}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    const fs::path from = dir / "old.bin", to = dir / "new.bin";
    test::writeFile(from, "unchanged client file");
    std::optional<test::ChildProcess> scanner;
    std::string held;
    files::testing::setAfterCopy([&](const fs::path& copy) {
      Result<test::ChildProcess> h = test::holdFile(QUASTEL_FILE_HOLDER_EXE, copy, 60000);
      if (h) scanner.emplace(std::move(*h));
      else held = h.error().message();
    });
    Result<bool> copied = files::copyOrClone(from, to, mode);
    files::testing::setAfterCopy(nullptr);
    ASSERT_TRUE(scanner) << held;
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(test::readFile(to), "unchanged client file");
    const DWORD attributes = GetFileAttributesW(files::systemPath(to).c_str());
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, mode == 0444u);
    scanner->kill();
    SetFileAttributesW(files::systemPath(to).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

}  // namespace
}  // namespace quastel
