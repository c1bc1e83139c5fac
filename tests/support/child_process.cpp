#include "support/child_process.h"

#include "support/host_paths.h"

#ifdef _WIN32
#include <windows.h>

#include "core/format.h"
#include "core/paths.h"
#include "core/win32_error.h"
#endif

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
#ifdef _WIN32
  // Wine (8.0) starts a Unix program by fork and exec and answers
  // CreateProcessW with TRUE and a PROCESS_INFORMATION it never fills: the
  // process handle stays null, and the thread handle and the ids are what
  // lay on the stack there, often the value of a live handle of this
  // process. processes::start closes the thread handle, as a start on
  // Windows must, and so now and then closed an event, a file or a socket
  // of the test (whose next request then failed with WSAENOTSOCK or could
  // not connect). Such a program is started here, and nothing of the reply
  // is used unless the process handle is set.
  const std::filesystem::path program = hostPath(unixProgram);
  std::wstring commandLine = widen(processes::windowsCommandLine(toUtf8(program), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return win32Error(sformat("CreateProcess %s", program), GetLastError());
  if (pi.hProcess) {  // a Windows program after all: the reply is whole
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return ChildProcess(processes::Process(), false);
#else
  Result<ChildProcess> child = start(hostPath(unixProgram), args);
  // Natively the id is that of a process of this machine.
  if (child) child->tracked_ = unixProcessId().has_value();
  return child;
#endif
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
