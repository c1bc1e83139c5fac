#include "core/file.h"

namespace quastel::heldfiles {

// An flock of our own: a sweep's holdExclusive fails while it is held.
Result<files::File> holdOwn(const std::filesystem::path& path) {
  return files::holdExclusive(path);
}

}  // namespace quastel::heldfiles
