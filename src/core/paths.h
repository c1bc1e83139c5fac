// Paths and the few platform locations the program needs. Text inside the
// program is UTF-8; std::filesystem::path holds the platform's native form
// (UTF-16 on Windows), so conversions go through these two functions and
// never through path(std::string), which on Windows means the ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quastel {

namespace fs = std::filesystem;

fs::path fromUtf8(std::string_view text);
std::string toUtf8(const fs::path& path);

// Full path of the running executable.
Result<fs::path> executablePath();
// The user's configuration directory: the roaming application-data folder
// on Windows; $XDG_CONFIG_HOME, else $HOME/.config, elsewhere.
Result<fs::path> userConfigDir();

// The app directory: the user's configuration directory joined with
// appFolderName. With `create` the folder is made (0755) with its missing
// parents; errors are returned as they are.
Result<fs::path> getAppDir(bool create = true);

// The system's folder for temporary files ($TMPDIR, else /tmp; on Windows
// GetTempPathW's answer: %TMP%, %TEMP%, ...).
Result<fs::path> temporaryDir();

// "<op> <path>: <reason>" with the code kept, the shape of every file-system
// error the program reports.
Error pathError(std::string_view op, const fs::path& path, std::error_code code);

}  // namespace quastel
