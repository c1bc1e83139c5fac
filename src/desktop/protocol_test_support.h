// What the registration tests share: the helper exe built beside the test
// exe, and a way to keep a copy of it running.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quastel::windowsprotocol::test {

std::filesystem::path helperExe();

// Starts `exe --wait`, returns once it runs (its .args file exists) and on
// destruction tells it to stop and waits for its end.
class RunningExe {
 public:
  explicit RunningExe(const std::filesystem::path& exe);
  ~RunningExe();
  bool started() const { return started_; }

 private:
  std::filesystem::path exe_;
  bool started_ = false;
  struct Process;
  std::unique_ptr<Process> process_;
};

// Waits up to `seconds` for the file to appear and returns its content
// (empty when it never did).
std::string waitForFile(const std::filesystem::path& p, int seconds);

}  // namespace quastel::windowsprotocol::test
