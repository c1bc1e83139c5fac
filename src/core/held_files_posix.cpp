#include <thread>
#include <utility>

#include "core/file.h"

namespace quastel::heldfiles {

// An flock of our own: a sweep's holdExclusive fails while it is held.
Result<files::File> holdOwn(const std::filesystem::path& path) {
  return files::holdExclusive(path);
}

// The file's name is gone; the last descriptor's close frees its blocks and
// drops its pages from the cache, which for a client archive of 250 MB takes
// the kernel some 60-80 ms. A thread of its own does that while the run goes
// on: nothing can be left behind by it, since an unnamed file is freed by
// the kernel when the process ends, however it ends.
void closeRemoved(files::File file) {
  if (!file.isOpen()) return;
  try {
    std::thread([f = std::move(file)]() mutable { (void)f.close(); }).detach();
  } catch (...) {
    // No thread to be had: the file is closed here, when the lambda goes.
  }
}

}  // namespace quastel::heldfiles
