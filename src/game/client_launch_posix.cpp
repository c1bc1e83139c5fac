#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "game/client_launch_platform.h"

extern char** environ;

namespace quastel::detail {

namespace cl = clientlaunchcalls;

namespace {

Error spawnError(const fs::path& program, int code) {
  return Error(sformat("spawn %s: %s", program, std::strerror(code)),
               std::error_code(code, std::generic_category()));
}

}  // namespace

cl::FileHandle createClientLog(const fs::path& dir) {
  // Close-on-exec: the child gets it only through the spawn's dup2.
  Result<files::File> log = files::createNew(dir, "client-", ".log");
  return log ? log->release() : cl::noFile;
}

void closeFile(cl::FileHandle file) {
  if (file != cl::noFile) ::close(file);
}

Status startClient(const cl::ProcessDescription& desc) {
  int streams[3] = {desc.Attr.Stdin, desc.Attr.Stdout, desc.Attr.Stderr};
  int extraNull = -1;
  for (int& fd : streams) {
    if (fd >= 0) continue;
    if (extraNull < 0) extraNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    fd = extraNull;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i)
    rc = streams[i] >= 0 ? posix_spawn_file_actions_adddup2(&actions, streams[i], i)
                         : posix_spawn_file_actions_addclose(&actions, i);
  const std::string dir = desc.Dir.native();
  if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Nothing of this process but the three streams reaches the client.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && desc.Attr.NewSession) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  const std::string program = desc.Program.native();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : desc.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (extraNull >= 0) ::close(extraNull);

  if (rc != 0) return errorf("failed to start client: %w", spawnError(desc.Program, rc));
  if (pid <= 0) return Error("process started but process handle is nil");
  // Nothing to release: the client is never waited for.
  return {};
}

}  // namespace quastel::detail
