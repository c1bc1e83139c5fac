// The uninstaller's half of the registration, after every successful
// installation: the uninstaller "Uninstall.exe" is written beside the copy
// "Quastel.exe" in the app directory (from the bytes the bootstrapper
// carries, so a bootstrapper that updated itself places the uninstaller of
// its own version), and on Windows the Apps & features entry
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quastel) names
// it, the copy's icon, the client version and the version store's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quastel::windowsprotocol {

// Places `uninstaller` (the program's bytes) in `appDir`, then writes the
// entry for `clientVersion` (Windows; nothing more on Linux).
Status registerUninstaller(const std::filesystem::path& appDir, std::string_view clientVersion,
                           std::string_view uninstaller);

// Writes `bytes` as "Uninstall.exe" in `appDir` unless it holds them already:
// into a new file beside it first, renamed over it once complete.
Status placeUninstaller(const std::filesystem::path& appDir, std::string_view bytes);

// The size of every file in the version store, in KiB rounded up.
uint64_t versionStoreKiB(const std::filesystem::path& appDir);

// The platform half: the Apps & features entry on Windows.
Status writeUninstallEntry(const std::filesystem::path& appDir, std::string_view clientVersion);

}  // namespace quastel::windowsprotocol
