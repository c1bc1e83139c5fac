#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/format.h"
#include "core/paths.h"
#include "game/client_launch_platform.h"

namespace quastel::detail {

namespace {

uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

processes::NativeHandle createClientLog(const fs::path& dir) {
  for (int tries = 0; tries < 10000; ++tries) {
    const fs::path path = dir / fromUtf8(sformat("client-%d.log", randomNumber()));
    // Close-on-exec: the child gets it only through the spawn's dup2.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  return processes::noHandle;
}

}  // namespace quastel::detail
