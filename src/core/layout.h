// The app folder's layout: what an installation consists of, for the
// installation, the download, the held files, the registration that places
// the uninstaller and the uninstaller that removes it all. Names only, and
// header-only on purpose: the Windows uninstaller is a small program of its
// own without the core library (it travels inside the bootstrapper's
// executable, so every kilobyte counts) and includes this header alone of
// the core.
#pragma once

#include <string_view>

namespace quastel::layout {

// The app directory's folder name (appFolderName): the uninstaller works only
// from inside such a folder.
inline constexpr std::string_view appFolder = "Quastel";
// The uninstaller beside the copy "Quastel.exe" in the app directory.
inline constexpr std::string_view uninstallerName = "Uninstall.exe";
// The copy the link keys name, and what its self-update leaves beside it.
inline constexpr std::string_view handlerCopyName = "Quastel.exe";
inline constexpr std::string_view handlerCopySuffixes[] = {".new", ".old"};
inline constexpr std::string_view versionStoreName = "Versions";
inline constexpr std::string_view logsName = "Logs";
inline constexpr std::string_view logPrefix = "Quastel-";
inline constexpr std::string_view logSuffix = ".log";
inline constexpr std::string_view installLockName = "install.lock";
// The client's own output files in the app directory: client-<n>.log.
inline constexpr std::string_view clientLogPrefix = "client-";
inline constexpr std::string_view clientLogSuffix = ".log";
// Client archives kept between runs, in the app directory (a download that
// broke off, continued by the next run): Downloads/<version>-<year>Client-<lane>.zip.partial
// and its ".info" file.
inline constexpr std::string_view downloadsName = "Downloads";
// Temporary archives in the system's temporary folder: client-<n>.zip (a
// delta update's image of the archive), each recorded before it is made by
// an empty file of the same name in the record folder <appDir>/Temporary,
// which its run holds while it lives (core/held_files.h). Only recorded
// names are ever removed there: other programs keep their files there too.
inline constexpr std::string_view archivePrefix = "client-";
inline constexpr std::string_view archiveSuffix = ".zip";
inline constexpr std::string_view temporaryRecordName = "Temporary";
// Whether a name is of the temporary archives' pattern: a record named
// otherwise is never taken.
constexpr bool isArchiveName(std::string_view name) {
  return name.size() > archivePrefix.size() + archiveSuffix.size() && name.starts_with(archivePrefix) &&
         name.ends_with(archiveSuffix);
}
// The client executable inside Versions/<version>/Client<year>/.
inline constexpr std::string_view clientFolderPrefix = "Client";
// The Apps & features entry, under HKEY_CURRENT_USER.
inline constexpr std::wstring_view uninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quastel";
inline constexpr std::string_view displayName = "Quastel";
inline constexpr std::string_view publisher = "Quastel";
// Quiet removal: no question, no message box.
inline constexpr std::string_view quietSwitch = "/S";

// Exit statuses of the uninstaller.
inline constexpr int exitRemoved = 0;
inline constexpr int exitCancelled = 1;  // the user said no
inline constexpr int exitInUse = 2;      // the client or a bootstrapper runs: nothing removed
inline constexpr int exitFailed = 3;     // something could not be removed
inline constexpr int exitMisplaced = 4;  // not in an app directory, or unknown arguments

}  // namespace quastel::layout
