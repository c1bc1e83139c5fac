/*
 * Asks the desktop by running `gsettings` as a child process with its output on a pipe, and turns
 * the first line of that output into a variant. The read loop ends at end of file, on an error,
 * past 4096 bytes or at the deadline; the child is then reaped, and its exit status decides
 * whether the text counts. A failed start, a timeout or a non-zero exit gives no answer, which
 * counts as dark.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "theme/theme.h"

extern char** environ;

namespace quastel::themecode {

namespace {

// How long start-up may wait for the desktop's answer before it goes on dark.
constexpr int answerTimeoutMs = 500;

// The first line `gsettings` prints, or "" when it is missing, fails or is slow.
std::string askGsettings() {
  int fds[2];
  // Close-on-exec keeps the child from inheriting either end; the dup2 copy on its stdout lacks
  // the flag and survives.
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char arg0[] = "gsettings", arg1[] = "get", arg2[] = "org.gnome.desktop.interface",
       arg3[] = "color-scheme";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  // Its own process group, so a slow answer can be cut off with everything
  // it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "gsettings", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read would never report end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "";
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    char buf[256];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (out.size() > 4096) break;
  }
  close(fds[0]);
  // The negative pid signals the whole group, and this must precede waitpid, which frees the pid.
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  // Without a newline, find gives npos and substr returns the whole text.
  return out.substr(0, out.find('\n'));
}

}  // namespace

ThemeVariant DetectSystemTheme() {
  return askGsettings() == "'prefer-light'" ? variantLight : variantDark;
}

}  // namespace quastel::themecode
