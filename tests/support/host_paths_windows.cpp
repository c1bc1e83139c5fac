/*
 * Moves paths between the Unix root and drive Z:, by a prefix on the way in and through Wine's own
 * kernel32 function on the way back.
 */
#include <windows.h>

#include "core/paths.h"
#include "core/win32_error.h"
#include "support/host_paths.h"

namespace quastel::test {

std::filesystem::path hostPath(std::string_view buildMachinePath) {
  std::string p(buildMachinePath);
  if (p.starts_with("/")) p = "Z:" + p;  // Wine shows the Unix root as Z:
  return fromUtf8(p).lexically_normal();
}

Result<std::string> unixPath(const std::filesystem::path& path) {
  using Fn = char*(CDECL*)(LPCWSTR);
  // Looked up once, at the first call. Windows' own kernel32 lacks this export, so the pointer is
  // then null.
  static Fn toUnix = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (!toUnix) return Error("wine_get_unix_file_name is missing: not running under Wine");
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return pathError("absolute", path, ec);
  char* p = toUnix(abs.c_str());
  if (!p)
    return pathError("wine_get_unix_file_name", abs,
                     std::make_error_code(std::errc::invalid_argument));
  std::string out(p);
  // The string comes from the process heap, so it is freed there once copied.
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

std::optional<int> unixProcessId() { return std::nullopt; }

}  // namespace quastel::test
