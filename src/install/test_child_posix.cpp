/*
 * Starts a child with posix_spawn, passing on this process's environment, and holds its pid until
 * exited() or kill() has reaped it; destroying the object kills a child that still runs.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/format.h"
#include "core/paths.h"
#include "install/test_child.h"

extern char** environ;

namespace quastel::test {

namespace {

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override { kill(); }
  bool exited() override {
    if (done_) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  void kill() override {
    if (done_) return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    done_ = true;
  }

 private:
  pid_t pid_;
  // Set once the child is reaped: from then on the system may give the pid to another process, so
  // kill() must not signal it.
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must stay unchanged until the spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return pathError("spawn", program, std::error_code(rc, std::generic_category()));
  return std::unique_ptr<ChildProcess>(new PosixChild(pid));
}

std::filesystem::path siblingExecutable(const std::string& name) {
  auto self = executablePath();
  return self ? self->parent_path() / name : std::filesystem::path(name);
}

}  // namespace quastel::test
