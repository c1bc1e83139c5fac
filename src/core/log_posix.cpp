/*
 * Standard streams need no preparation here; localtime_r fills the caller's own struct.
 */
#include "core/log.h"

namespace quastel::log {

void prepareStandardStreams() {}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace quastel::log
