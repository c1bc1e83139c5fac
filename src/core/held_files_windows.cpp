#include "core/file.h"

namespace quastel::heldfiles {

// A handle that reads and shares everything: a sweep's exclusive open fails
// while it is open, while the program's own readers (the extraction) and
// the removal still work.
Result<files::File> holdOwn(const std::filesystem::path& path) { return files::openRead(path); }

}  // namespace quastel::heldfiles
