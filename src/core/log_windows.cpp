/*
 * Switches the standard streams to binary mode and converts times with localtime_s, which takes
 * the result first.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "core/log.h"

namespace quastel::log {

void prepareStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::tm localTime(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

}  // namespace quastel::log
