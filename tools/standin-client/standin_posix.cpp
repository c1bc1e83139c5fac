#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin.h"

namespace standin {

namespace {

std::vector<std::string> gArgs;

std::string fdTarget(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no NUL, so the string is built from the returned length.
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string("closed") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::filesystem::path workingDirectory() {
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

// The "!" turns the result into a used value, because GCC warns about an ignored write() even
// under a plain cast to void.
void writeStdout(const char* text) { (void)!::write(1, text, std::strlen(text)); }
void writeStderr(const char* text) { (void)!::write(2, text, std::strlen(text)); }
void sleepMs(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

nlohmann::json describeProcess() {
  nlohmann::json j;
  j["argv0"] = gArgs.empty() ? "" : gArgs[0];
  nlohmann::json args = nlohmann::json::array();
  for (size_t i = 1; i < gArgs.size(); ++i) args.push_back(gArgs[i]);
  j["args"] = args;
  const pid_t pid = getpid();
  j["pid"] = pid;
  j["sid"] = getsid(0);
  j["pgid"] = getpgrp();
  j["sessionLeader"] = getsid(0) == pid;
  // A process in a session of its own has no controlling terminal.
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  j["hasConsole"] = tty >= 0;
  // Closed before the descriptors are listed below, so that this probe does not show up in
  // openFds.
  if (tty >= 0) ::close(tty);
  j["stdin"] = fdTarget(0);
  j["stdout"] = fdTarget(1);
  j["stderr"] = fdTarget(2);

  nlohmann::json fds = nlohmann::json::array();
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      // Leaves out the descriptor that opendir itself holds for this listing.
      if (fd != dirfd(d)) fds.push_back(fd);
    }
    closedir(d);
  }
  j["openFds"] = fds;
  // F_GETFD fails on a number that is not open, so this tells whether the descriptor survived the
  // exec.
  if (const std::string probe = env("QUASTEL_STANDIN_PROBE"); !probe.empty())
    j["probeInherited"] = fcntl(std::atoi(probe.c_str()), F_GETFD) != -1;
  return j;
}

}  // namespace standin

int main(int argc, char** argv) {
  standin::gArgs.assign(argv, argv + argc);
  return standin::run();
}
