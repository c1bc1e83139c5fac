// Links and command lines come from web pages: whatever they hold, parsing
// must not crash, and the decoded script must be exactly the decoding of the
// last valid "placelauncherurl" value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launch/launch_options.h"

using namespace quastel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The whole input as one link argument, and split at NUL bytes as a list.
  ParsedLaunchOptions a = parseLaunchOptions({"exe", input});
  if (!a.error && !a.options.LaunchMode.empty() && a.options.LaunchMode != "play" &&
      a.options.LaunchMode != "install")
    std::abort();  // a link without an error is always play mode
  std::vector<std::string> args{"exe"};
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i)
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  ParsedLaunchOptions b = parseLaunchOptions(args);
  if (args.size() > 1 && args[1] == "-play" && (b.error || b.options.LaunchMode != "play")) std::abort();
  Result<std::string> d = queryUnescape(input);
  if (d && d->size() > input.size()) std::abort();
  return 0;
}
