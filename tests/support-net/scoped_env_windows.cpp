#include <windows.h>

#include <cstdlib>

#include "core/win32_error.h"
#include "support-net/scoped_env.h"

namespace quastel::test {

// Both the C runtime's copy (getenv, which libcurl reads) and the process
// environment (GetTempPathW, child processes) are set.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring n = widen(name);
  std::wstring v = value ? widen(*value) : std::wstring();
  _wputenv_s(n.c_str(), v.c_str());
  SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr);
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring n = widen(name);
  DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring v(size, L'\0');
  size = GetEnvironmentVariableW(n.c_str(), v.data(), size);
  v.resize(size);
  return narrow(v);
}

}  // namespace quastel::test
