#include "core/log.h"

#include <cstdio>
#include <mutex>

namespace quastel::log {

void write(std::string_view text) {
  static std::mutex mu;
  static std::once_flag prepared;
  std::call_once(prepared, prepareStandardStreams);
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quastel::log
