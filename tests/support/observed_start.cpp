#include "support/observed_start.h"

#include "core/paths.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quastel::test {

std::filesystem::path processChildExe() { return hostPath(QUASTEL_PROCESS_CHILD_EXE); }

std::string observedStart(processes::ProcessDescription desc) {
  TempDir tmp;
  desc.program = processChildExe();
  desc.args = {"observe", toUtf8(tmp / "observed.txt")};
  Result<processes::Process> p = processes::start(desc);
  if (!p) return "start failed: " + p.error().message();
  std::optional<int> code = p->wait(std::chrono::seconds(60));
  if (!code) {
    p->kill();
    return "still running after 60 s";
  }
  if (*code != 0) return "ended with " + std::to_string(*code);
  return readFile(tmp / "observed.txt");
}

void ensureConsole() {
#ifdef _WIN32
  // Under Wine a program started without a terminal has a console handle
  // that lists no process and takes no second console until it lets go of
  // it.
  DWORD ids[16];
  if (GetConsoleProcessList(ids, 16) != 0) return;
  FreeConsole();
  AllocConsole();
#endif
}

}  // namespace quastel::test
