// What the self-update tests need from the platform: a way to make the second
// rename of an update fail.
#pragma once

#include <filesystem>

namespace quastel::selfupdate::test {

// While alive, renaming `newFile` away fails, while renames of other files
// in its folder still work.
class SecondRenameBlocker {
 public:
  explicit SecondRenameBlocker(const std::filesystem::path& newFile);
  ~SecondRenameBlocker();
  bool active() const { return active_; }

 private:
  bool active_ = false;
  void* handle_ = nullptr;
};

}  // namespace quastel::selfupdate::test
