/*
 * Formats a warning as local date and time, text and error message, then hands it to stderr in one
 * fwrite and flushes it.
 */
#include "theme/theme.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace quastel::themecode {

void logWarning(std::string_view text, const Error& error) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + std::string(text) + " " + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quastel::themecode
