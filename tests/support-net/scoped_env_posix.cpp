/*
 * Reads and changes the environment through the C library, with nullopt for a variable that is not
 * set, as opposed to an empty one.
 */
#include <cstdlib>

#include "support-net/scoped_env.h"

namespace quastel::test {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied, because a later setenv may invalidate the pointer.
  return std::string(v);
}

}  // namespace quastel::test
