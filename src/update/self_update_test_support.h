// What the self-update tests need from the platform: starting a program and
// waiting for it, and a way to make the second rename of an update fail.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quastel::selfupdate::test {

// The helper exe built beside the test exe: it runs maybeSelfUpdate on
// itself and writes the outcome to a file.
std::filesystem::path helperExe();

class Process {
 public:
  Process(const std::filesystem::path& exe, const std::vector<std::string>& args);
  ~Process();  // waits for the end
  bool started() const;
  int wait();  // exit status, -1 when it could not be had
  void kill();  // ends it at once, as a crash or the task manager would

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
