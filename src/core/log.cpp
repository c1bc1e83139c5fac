#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace quastel::log {

namespace {

// Writes `text` to `stream` whole, one writer at a time.
void writeTo(std::FILE* stream, std::string_view text) {
  static std::mutex mu;
  static std::once_flag prepared;
  std::call_once(prepared, prepareStandardStreams);
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write(std::string_view text) { writeTo(stdout, text); }

void warning(std::string_view text, const Error& error) {
  std::tm local = localTime(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  writeTo(stderr, std::string(stamp) + " " + std::string(text) + " " + error.message() + "\n");
}

}  // namespace quastel::log
