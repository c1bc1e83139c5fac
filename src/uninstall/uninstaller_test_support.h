// What the uninstaller's tests share: an app folder holding an installation
// (and its registration: the scheme keys and the Apps & features entry on
// Windows, the desktop entry on Linux) with the built uninstaller in it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/layout.h"
#include "core/process.h"
#include "support/child_process.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"

namespace quastel::uninstall::test {

namespace fs = std::filesystem;
// The app folder's names and the uninstaller's exit statuses, as the tests
// check them.
using namespace ::quastel::layout;

inline fs::path builtUninstaller() { return quastel::test::hostPath(QUASTEL_UNINSTALLER_EXE); }
inline fs::path childProgram() { return quastel::test::hostPath(QUASTEL_PROCESS_CHILD_EXE); }

struct Outcome {
  int status = -1;
  std::string err;  // what it wrote to standard error
};

class Installation {
 public:
  // An app folder named `folder` (the uninstaller works only in "Quastel").
  explicit Installation(const std::string& folder = "Quastel");
  const fs::path& app() const { return app_; }
  // The temporary folder the uninstaller is given.
  fs::path temp() const { return tmp_ / "temp"; }
  // Runs the folder's uninstaller to its end.
  Outcome run(const std::vector<std::string>& args);
  // The desktop's link registration and entry name this folder (platform).
  void registerHere();
  bool registrationIntact() const;

 private:
  quastel::test::TempDir tmp_;
  fs::path app_;
};

// Starts `desc` with `temp` as its temporary folder (platform).
Result<quastel::test::ChildProcess> startWithTemp(const processes::ProcessDescription& desc,
                                                  const fs::path& temp);
// Starts the child program `exe` sleeping for a minute.
inline quastel::test::ChildProcess startSleeping(const fs::path& exe) {
  auto child = quastel::test::ChildProcess::start(exe, {"sleep", "60000"});
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

bool waitFor(const std::function<bool()>& done);
bool waitGone(const fs::path& path);
std::string listing(const fs::path& dir);
std::vector<fs::path> leftoverCopies(const fs::path& temp);

}  // namespace quastel::uninstall::test
