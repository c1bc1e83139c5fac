// Sets an environment variable of this process for one scope and puts the
// old value back afterwards (proxy variables, the temporary folder).
#pragma once

#include <optional>
#include <string>

namespace quastel::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets (or, with nullopt, removes) a variable.
void setEnv(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> getEnv(const std::string& name);

}  // namespace quastel::test
