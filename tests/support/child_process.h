// A program a test starts: the product's own process start (core/process)
// with the test's standard streams, ended with the helper if it still runs,
// so nothing outlives its test.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace quastel::test {

class ChildProcess {
 public:
  // `args` are UTF-8, without the program itself.
  static Result<ChildProcess> start(const std::filesystem::path& program,
                                    const std::vector<std::string>& args);
  // Streams, folder and the rest as described (by default the null device).
  static Result<ChildProcess> start(const processes::ProcessDescription& desc);
  // A Linux program of the build machine given by its Unix path, with Unix
  // paths in `args`, on this process's streams. Under Wine it runs natively,
  // started through its Z: path; Wine gives no handle on such a program, so
  // there exited() stays false, wait() gives nothing and kill() does nothing.
  static Result<ChildProcess> startHostProgram(const std::string& unixProgram,
                                               const std::vector<std::string>& args);

  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;
  ~ChildProcess() { kill(); }

  bool exited();
  // The exit status, or nothing if it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Ends it at once if it still runs, as a crash or the task manager would,
  // and waits for the end.
  void kill();
  processes::Process& process() { return process_; }

 private:
  ChildProcess(processes::Process p, bool tracked) : process_(std::move(p)), tracked_(tracked) {}
  processes::Process process_;
  bool tracked_ = true;
};

}  // namespace quastel::test
