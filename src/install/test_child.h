// A program started by a test and stopped the hard way (SIGKILL or
// TerminateProcess), as a crash or a killed installer would stop it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quastel::test {

class ChildProcess {
 public:
  // `args` are UTF-8, without the program itself.
  static Result<std::unique_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);
  virtual ~ChildProcess() = default;
  virtual bool exited() = 0;
  // Ends the process at once if it still runs, and waits for it.
  virtual void kill() = 0;
};

// A program built beside the running test ("name", or "name.exe" on Windows).
std::filesystem::path siblingExecutable(const std::string& name);

}  // namespace quastel::test
