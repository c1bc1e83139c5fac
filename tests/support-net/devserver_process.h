// Starting and ending the server's process: posix_spawn natively,
// CreateProcessW of the Linux interpreter under Wine.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quastel::test::detail {

class ServerProcess {
 public:
  virtual ~ServerProcess() = default;
  virtual bool exited() = 0;
  // Waits up to `millis` for the process to end; kills it after that.
  virtual void waitOrKill(int millis) = 0;
};

// `args` are UTF-8 and name Unix paths: the server always runs natively.
Result<std::unique_ptr<ServerProcess>> spawnServer(const std::string& program,
                                                   const std::vector<std::string>& args);
// The Unix path the server must be given for a path of this program.
Result<std::string> unixPath(const std::filesystem::path& path);
// This process's Unix process id, when the server can watch it (0: not).
int watchablePid();

}  // namespace quastel::test::detail
