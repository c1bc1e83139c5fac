/*
 * Copies argv into strings and blanks a secret in the original argument memory.
 */
#include "core/args.h"

#include <cstddef>

namespace quastel {

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void eraseFromArguments(int argc, char** argv, std::string_view secret) {
  if (secret.empty()) return;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // The inner loop moves `at` past the stars, so the search cannot find them again.
    for (size_t at = arg.find(secret); at != std::string_view::npos; at = arg.find(secret, at))
      for (size_t k = 0; k < secret.size(); ++k) argv[i][at++] = '*';
  }
}

}  // namespace quastel
