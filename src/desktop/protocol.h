// Makes a fixed copy of the bootstrapper the handler of quastel-player links.
//
// The handler the desktop names is not whatever executable happens to run
// (it may sit in a downloads folder) but "Quastel.exe" in the app directory,
// refreshed from the running executable on every run. On Windows the scheme's
// keys go under HKCU\Software\Classes; on Linux a desktop entry in the user's
// applications folder is made the default x-scheme-handler for the scheme.
//
// The unit has its own getAppDir, which does not create the folder (the copy
// does). The *From/*To variants take the paths the plain ones get from the
// platform, so tests can point them at a temporary folder or another exe.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quastel::windowsprotocol {

inline constexpr std::string_view protocolScheme = "quastel-player";
inline constexpr std::string_view handlerExeName = "Quastel.exe";

// The app directory (core's getAppDir), not created.
Result<std::filesystem::path> getAppDir();

// Makes sure "Quastel.exe" in appDir holds the running executable; returns
// its full path.
Result<std::filesystem::path> copySelfToAppDir(const std::filesystem::path& appDir);
// The same with the source executable given.
Result<std::filesystem::path> copyExeToAppDir(const std::filesystem::path& sourceExe,
                                              const std::filesystem::path& appDir);

// Copies the running executable into the app directory and registers the copy.
Status RegisterWindowsProtocol();
// The same with the source executable and the app directory given.
Status registerProtocolFrom(const std::filesystem::path& sourceExe,
                            const std::filesystem::path& appDir);
// Registers `handlerExe` (already in place) as the scheme's handler: the
// platform half of the registration, with its two log lines.
Status registerHandler(const std::filesystem::path& handlerExe);

// Lexical equality as the copy decides it: both paths cleaned (repeated
// separators collapsed, "." dropped, ".." resolved), then compared as exact
// text, letter case included.
bool sameCleanPath(const std::filesystem::path& a, const std::filesystem::path& b);

#ifndef _WIN32
// Linux: where the desktop entry goes and which file it is.
inline constexpr std::string_view desktopEntryName = "quastel-player.desktop";
// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications.
Result<std::filesystem::path> applicationsDir();
// The Exec line's value for `exe`: the path quoted for a desktop entry, then %u.
std::string desktopExecValue(const std::filesystem::path& exe);
// Undoes registerHandler for `handlerExe`: the desktop entry and its line in
// mimeapps.list go, but only while the entry still names `handlerExe`.
Status unregisterHandler(const std::filesystem::path& handlerExe);
#endif

}  // namespace quastel::windowsprotocol
