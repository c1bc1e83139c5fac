/*
 * Starts the server with posix_spawn and wraps its process id in a ServerProcess that can poll,
 * await and kill it. The id is set to 0 once the child has been reaped, and every method goes by
 * that. Paths need no translation here, only to be made absolute.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/format.h"
#include "core/paths.h"
#include "support-net/devserver_process.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quastel::test::detail {

namespace {

class PosixProcess final : public ServerProcess {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  ~PosixProcess() override {
    // A wait of 0 ms kills a child that still runs and reaps it, so no zombie is left.
    if (pid_ > 0) waitOrKill(0);
  }
  bool exited() override {
    if (pid_ <= 0) return true;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child runs. Once it returns the id the child is
    // reaped and the system may reuse that number, so it is forgotten.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    return false;
  }
  void waitOrKill(int millis) override {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= end) {
        // The child is not reaped yet, so the id is still its own. SIGKILL cannot be caught, which
        // lets the wait below block.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_;
};

}  // namespace

Result<std::unique_ptr<ServerProcess>> spawnServer(const std::string& program,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must not change until the spawn is done.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return Error(sformat("start %s", program), std::error_code(rc, std::generic_category()));
  return std::unique_ptr<ServerProcess>(new PosixProcess(pid));
}

Result<std::string> unixPath(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return pathError("absolute", path, ec);
  return abs.string();
}

int watchablePid() { return static_cast<int>(getpid()); }

}  // namespace quastel::test::detail
