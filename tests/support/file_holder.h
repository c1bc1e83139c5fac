// Another program holding a file for a while, as a virus scanner does right
// after a program is written (tests/programs/file_holder.cpp): started, and
// returned once it holds the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "support/child_process.h"
#include "support/host_paths.h"

namespace quastel::test {

// `holder` is the built file_holder program (the test's
// QUASTEL_FILE_HOLDER_EXE); the hold lasts `ms` milliseconds. Without
// `sharingDelete` the file cannot be renamed or removed meanwhile; with it,
// it can be removed but stays in its folder until the hold ends.
inline Result<ChildProcess> holdFile(std::string_view holder,
                                     const std::filesystem::path& file, int ms,
                                     bool sharingDelete = false) {
  const std::filesystem::path ready =
      std::filesystem::temp_directory_path() / fromUtf8(sformat("held-%d", files::randomNumber()));
  std::vector<std::string> args = {toUtf8(file), toUtf8(ready), std::to_string(ms)};
  if (sharingDelete) args.push_back("sharing-delete");
  Result<ChildProcess> child = ChildProcess::start(hostPath(holder), args);
  if (!child) return child;
  // READY is made after the hold began. Removed once the holder has
  // closed it: on Windows a file still open without delete sharing (the
  // holder writing it) is there but cannot be removed yet.
  std::error_code ec;
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::remove(ready, ec)) return child;
    if (child->exited()) return Error("the file holder ended without holding " + toUtf8(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error("the file holder never held " + toUtf8(file));
}

}  // namespace quastel::test
