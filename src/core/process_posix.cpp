/*
 * Starts children with posix_spawn and follows them by pid. start() records the child's streams,
 * working folder and descriptor closes as file actions, which the child carries out in that order
 * before the program runs. The Process it returns holds the pid, and exited() and wait() collect
 * the end with waitpid. That succeeds once per child, so the result is kept in status_ and later
 * calls answer from there.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "core/process.h"

extern char** environ;

namespace quastel::processes {

namespace {

Error spawnError(const std::filesystem::path& program, int code) {
  return Error(sformat("spawn %s: %s", program, std::strerror(code)),
               std::error_code(code, std::generic_category()));
}

int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) reads 137, the status TerminateProcess is given on Windows.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The spawn's file actions and attributes, destroyed with it.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The three streams become descriptors 0-2 of the child; those that go to
// the null device share one descriptor, opened for the start.
int addStreams(SpawnSetup& s, const ProcessDescription& desc, int& nullDevice) {
  const Stream* streams[3] = {&desc.in, &desc.out, &desc.err};
  for (int i = 0; i < 3; ++i) {
    int fd = -1;
    switch (streams[i]->kind) {
      case Stream::Kind::Parent:
        // With no action recorded, the child keeps this process's descriptor of the same number.
        continue;
      case Stream::Kind::Handle:
        fd = streams[i]->handle;
        break;
      case Stream::Kind::NullDevice:
        if (nullDevice < 0) nullDevice = openNullDevice();
        if (nullDevice < 0) return errno ? errno : EIO;
        fd = nullDevice;
        break;
    }
    if (int rc = posix_spawn_file_actions_adddup2(&s.actions, fd, i)) return rc;
  }
  return 0;
}

// Nothing of this process reaches the child but its streams and the listed
// descriptors: those are kept (a dup2 onto itself clears close-on-exec), the
// others closed.
int limitInheritance(SpawnSetup& s, const std::vector<int>& inherit) {
  // Descriptors 0-2 are already settled by addStreams, so listing them here has no effect. Sorting
  // and removing duplicates lets one upward pass close the gaps: for {7, 5, 5, 1} it closes 3 and
  // 4, keeps 5, closes 6, keeps 7 and closes everything from 8 up.
  std::vector<int> kept;
  for (int fd : inherit)
    if (fd > 2) kept.push_back(fd);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  int next = 3;
  for (int fd : kept) {
    for (; next < fd; ++next)
      if (int rc = posix_spawn_file_actions_addclose(&s.actions, next)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&s.actions, fd, fd)) return rc;
    next = fd + 1;
  }
  return posix_spawn_file_actions_addclosefrom_np(&s.actions, next);
}

}  // namespace

Result<Process> start(const ProcessDescription& desc) {
  SpawnSetup s;
  int nullDevice = -1;
  int rc = addStreams(s, desc, nullDevice);
  const std::string dir = desc.dir.native();
  if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions, dir.c_str());
  // Must follow addStreams: these closes also shut the descriptors the streams are copied from.
  if (rc == 0) rc = limitInheritance(s, desc.inherit);
  if (rc == 0 && desc.newGroup) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID);

  const std::string program = desc.program.native();
  std::vector<char*> argv;
  // argv only borrows these strings; program and desc.args outlive the spawn call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : desc.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  // The child has its own copies by now, so this process's descriptor goes whether or not the
  // spawn worked.
  if (nullDevice >= 0) ::close(nullDevice);
  if (rc != 0) return spawnError(desc.program, rc);
  Process p;
  p.id_ = pid > 0 ? static_cast<unsigned long>(pid) : 0;
  return p;
}

Result<Process> Process::attach(unsigned long id) {
  // Signal 0 delivers nothing; it only tests that the process exists and may be signalled.
  if (::kill(static_cast<pid_t>(id), 0) != 0)
    return Error(sformat("process %d: %s", static_cast<int64_t>(id), std::strerror(errno)),
                 std::error_code(errno, std::generic_category()));
  Process p;
  p.id_ = id;
  return p;
}

bool Process::valid() const { return id_ != 0; }

bool Process::exited() {
  if (status_) return true;
  if (!valid()) return false;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, which leaves status_ empty.
  if (::waitpid(static_cast<pid_t>(id_), &status, WNOHANG) == static_cast<pid_t>(id_))
    status_ = exitStatus(status);
  return status_.has_value();
}

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_ || !valid()) return status_;
  if (!timeout) {
    int status = 0;
    pid_t got;
    // A signal handled by this process can interrupt the wait, which then simply starts again.
    while ((got = ::waitpid(static_cast<pid_t>(id_), &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<pid_t>(id_)) status_ = exitStatus(status);
    return status_;
  }
  // A child's end has no descriptor to wait on here: short naps, growing.
  const auto end = std::chrono::steady_clock::now() + *timeout;
  auto nap = std::chrono::microseconds(200);
  // The child is checked before the clock, so a zero timeout still notices one that has already
  // ended. Naps double from 200 microseconds up to 10 milliseconds, so the wait can overrun its
  // timeout by about one nap.
  while (!exited() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(10000));
  }
  return status_;
}

void Process::kill() {
  // A child keeps its pid until it is waited for; once exited() has collected it, the number may
  // belong to another process and must not be signalled.
  if (!valid() || exited()) return;
  ::kill(static_cast<pid_t>(id_), SIGKILL);
  // Collects the killed child, so no zombie stays behind and status_ is set.
  wait();
}

Status Process::release() {
  // A pid holds nothing of this process; a child never waited for stays a
  // zombie until this process ends.
  reset();
  return {};
}

NativeHandle openNullDevice() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

void closeHandle(NativeHandle handle) {
  if (handle >= 0) ::close(handle);
}

}  // namespace quastel::processes
