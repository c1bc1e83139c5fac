#include <windows.h>

#include <bit>

#include <zip.h>

#include "core/file.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "zip/zip_fs.h"

namespace quastel::zipfs {

unsigned availableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

zip_source_t* fileSource(const fs::path& archive, zip_error_t* error) {
  return zip_source_win32w_create(files::systemPath(archive).c_str(), 0, -1, error);
}

bool nameElementAllowed(std::string_view element) {
  for (char c : element) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view(R"(<>:"/\|?*)").find(c) != std::string_view::npos)
      return false;
  }
  // Windows drops trailing dots and blanks, so "x." and "x" would be one file
  // (and ".. " would climb out).
  if (element.ends_with('.') || element.ends_with(' ')) return false;
  // Device names, with or without an extension, open the device instead.
  std::string_view base = element.substr(0, element.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return false;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '0' && upper[3] <= '9')
    return false;
  return true;
}

bool backslashIsSeparator() { return true; }

// NTFS (where 8.3 names are on) and FAT give every long name a short one.
bool shortNamesAlias() { return true; }

std::string pathKey(std::string_view relativeUtf8) {
  std::wstring w = widen(relativeUtf8);
  if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return narrow(w);
}

}  // namespace quastel::zipfs
