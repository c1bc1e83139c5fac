#include "core/args.h"

namespace quastel {

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace quastel
