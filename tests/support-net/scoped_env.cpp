/*
 * Swaps in a variable's value for one scope; one that was unset becomes unset again.
 */
#include "support-net/scoped_env.h"

namespace quastel::test {

// name_ is declared before old_, so getEnv() already sees the moved name.
ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : name_(std::move(name)), old_(getEnv(name_)) {
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

}  // namespace quastel::test
