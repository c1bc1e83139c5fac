// The copies and the fine file time the delta update reuses installed
// files with.
#include "core/file_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/file.h"
#include "support/temp_dir.h"

namespace quastel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// A copy that keeps the mode asked for and stays apart from the file it
// came from; a time that tells a rewrite.
TEST(FileCopy, ACopyApartAndATimeThatTellsARewrite) {
  test::TempDir dir;
  const fs::path from = dir / "old.bin", to = dir / "new.bin";
  writeFile(from, "old client file");
  fs::permissions(from, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::error_code ec;
  const std::optional<int64_t> before = files::fileTime(from, ec);
  ASSERT_TRUE(before) << ec.message();
  Result<bool> copied = files::copyOrClone(from, to, 0644);
  ASSERT_TRUE(copied) << copied.error().message();
  ASSERT_TRUE(files::syncDurable(dir.path()));
  EXPECT_EQ(readFile(to), "old client file");
  EXPECT_NE(fs::status(to).permissions() & fs::perms::owner_write, fs::perms::none);
  writeFile(to, "the new client rewrote it");
  EXPECT_EQ(readFile(from), "old client file");
  // Read-only asked: read-only made, whatever the source was.
  fs::permissions(from, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(files::copyOrClone(from, dir / "locked.bin", 0444));
  EXPECT_EQ(fs::status(dir / "locked.bin").permissions() & fs::perms::owner_write, fs::perms::none);
  fs::permissions(dir / "locked.bin", fs::perms::owner_write, fs::perm_options::add);

  // Rewritten at once with the same size: another time.
  writeFile(from, "old client fild");
  const std::optional<int64_t> after = files::fileTime(from, ec);
  ASSERT_TRUE(after) << ec.message();
  EXPECT_NE(*after, *before);
}


}  // namespace
}  // namespace quastel
