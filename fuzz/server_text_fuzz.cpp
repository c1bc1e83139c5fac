// Text from a server (version replies, status lines, PlaceLauncher messages)
// is shown and logged only after toValidUtf8 / printableText: whatever the
// bytes, the result must be valid UTF-8, free of control characters, and no
// longer than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strings.h"

using namespace quastel;

namespace {

size_t characters(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string valid = toValidUtf8(in);
  if (toValidUtf8(valid) != valid) std::abort();       // valid stays as it is
  if (valid.size() > 3 * in.size()) std::abort();     // each bad byte: at most U+FFFD
  const size_t limit = size % 50;
  const std::string shown = printableText(in, limit);
  if (toValidUtf8(shown) != shown) std::abort();
  for (unsigned char c : shown)
    if (c < 0x20 || c == 0x7F) std::abort();
  for (size_t i = 0; i + 1 < shown.size(); ++i)  // C1 controls: C2 80 .. C2 9F
    if (static_cast<unsigned char>(shown[i]) == 0xC2 && (static_cast<unsigned char>(shown[i + 1]) & 0xE0) == 0x80)
      std::abort();
  if (characters(shown) > limit + 3) std::abort();
  return 0;
}
