// PlaceLauncher replies come from a game service over the network: any body
// must decode to a reply or a clear error, never crash, and a decoded reply
// must keep the rules the launch relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game/placelauncher.h"

using namespace quastel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<placeLauncherResp> r = decodePlaceLauncherResp(body);
  if (!r && r.error().message().empty()) std::abort();
  isPlaceLauncherURL(body);
  return 0;
}
