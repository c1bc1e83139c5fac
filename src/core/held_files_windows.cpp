#include "core/file.h"

namespace quastel::heldfiles {

// A handle that reads and shares everything: a sweep's exclusive open fails
// while it is open, while the program's own readers (the extraction) and
// the removal still work.
Result<files::File> holdOwn(const std::filesystem::path& path) { return files::openRead(path); }

// A file deleted while open can stay in its folder until its last handle is
// closed (file systems without POSIX delete semantics, Wine), so the handle
// is closed at once: an install reported done has left no archive behind.
void closeRemoved(files::File file) { (void)file.close(); }

}  // namespace quastel::heldfiles
