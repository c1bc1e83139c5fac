#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/paths.h"
#include "update/self_update_test_support.h"

extern char** environ;

namespace {
// The file whose renaming fails while a SecondRenameBlocker lives. Linux has
// no way for one process to keep another from renaming a file in a folder it
// may write, so the test exe puts its own rename in front of the C
// library's.
std::string blockedRename;
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  if (!blockedRename.empty() && blockedRename == from) {
    errno = EBUSY;
    return -1;
  }
  return real(from, to);
}

namespace quastel::selfupdate::test {

fs::path helperExe() {
  return executablePath()->parent_path() / "quastel_update_test_helper";
}

struct Process::Impl {
  pid_t pid = -1;
  int status = -1;
  bool waited = false;
};

Process::Process(const fs::path& exe, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> all = {exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&impl_->pid, all[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    impl_->pid = -1;
}

Process::~Process() { wait(); }

bool Process::started() const { return impl_->pid > 0; }

int Process::wait() {
  if (impl_->pid <= 0 || impl_->waited) return impl_->status;
  impl_->waited = true;
  int status = 0;
  while (waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return impl_->status;
}

void Process::kill() {
  if (impl_->pid > 0 && !impl_->waited) ::kill(impl_->pid, SIGKILL);
}

SecondRenameBlocker::SecondRenameBlocker(const fs::path& newFile) {
  blockedRename = newFile.string();
  active_ = true;
}

SecondRenameBlocker::~SecondRenameBlocker() { blockedRename.clear(); }

}  // namespace quastel::selfupdate::test
