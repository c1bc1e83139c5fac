#include "support/child_process.h"

#include "support/host_paths.h"

namespace quastel::test {

Result<ChildProcess> ChildProcess::start(const processes::ProcessDescription& desc) {
  Result<processes::Process> p = processes::start(desc);
  if (!p) return p.takeError();
  return ChildProcess(std::move(*p), true);
}

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
  processes::ProcessDescription desc;
  desc.program = program;
  desc.args = args;
  desc.in = desc.out = desc.err = processes::Stream::parent();
  return start(desc);
}

Result<ChildProcess> ChildProcess::startHostProgram(const std::string& unixProgram,
                                                    const std::vector<std::string>& args) {
  Result<ChildProcess> child = start(hostPath(unixProgram), args);
  // Natively the id is that of a process of this machine; under Wine there is none to track.
  if (child) child->tracked_ = unixProcessId().has_value();
  return child;
}

bool ChildProcess::exited() { return tracked_ && process_.exited(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!tracked_) return std::nullopt;
  return process_.wait(timeout);
}

void ChildProcess::kill() {
  if (tracked_) process_.kill();
  else (void)process_.release();
}

}  // namespace quastel::test
