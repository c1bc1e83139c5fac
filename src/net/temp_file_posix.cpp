#include "net/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/format.h"
#include "core/paths.h"

namespace quastel {

Result<TempFile> createTempFile(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return pathError("createtemp", fromUtf8(sformat("%s*%s", prefix, suffix)), ec);
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    fs::path p = dir / fromUtf8(sformat("%s%d%s", prefix, static_cast<unsigned>(rd()), suffix));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST && attempt < 10000) continue;
      return pathError("createtemp", dir / fromUtf8(sformat("%s*%s", prefix, suffix)),
                       std::error_code(err, std::generic_category()));
    }
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) {
      int err = errno;
      ::close(fd);
      std::error_code removeEc;
      fs::remove(p, removeEc);
      return pathError("open", p, std::error_code(err, std::generic_category()));
    }
    // Each write reaches the file at once, so a full disk fails the write
    // that hit it rather than a later close whose result nobody reads.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return TempFile{std::move(p), f};
  }
}

}  // namespace quastel
