// The on-disk layout of the client installation under the app directory:
//   <appDir>/Versions/<version>/version.txt
//   <appDir>/Versions/<version>/Client<year>/<client executable>
// The installation writes it and the launch reads it, so both take their
// paths from here.
#pragma once

#include <filesystem>
#include <string_view>

namespace quastel {

// A version text names one folder directly inside the store, so it must be a
// single plain folder name: not empty, not "." or "..", no '/', '\\' or ':',
// and on Windows also a name Windows keeps as it is, by the rules archive
// entries follow (no trailing dot or blank, no device name such as CON or
// COM1, none of <>"|?* or control characters).
bool isPlainFolderName(std::string_view name);
// Why a name is not one ("" when it is), for the error that refuses it.
std::string_view folderNameProblem(std::string_view name);

std::filesystem::path versionStoreDir(const std::filesystem::path& appDir);
std::filesystem::path versionDir(const std::filesystem::path& appDir, std::string_view version);
// "Client<year>", e.g. Client2016.
std::filesystem::path clientDir(const std::filesystem::path& appDir, std::string_view version,
                                std::string_view year);

inline constexpr std::string_view versionFileName = "version.txt";

// Whether a client started from the version folder `dir` is running, which
// makes the folder one to keep. Linux: a running process's executable lies
// inside it. Windows: the system refuses an exclusive open of a client
// executable in it, or a move of the folder (a file in it is open). The
// move is tried and undone; should the move back stay refused past the wait
// for another program's hold: before the folder's removal
// (beforeRemoval), the folder (movable, so not in use) is removed under the
// check's name, or marked for a later run's removal; before a delta update
// takes files from it (beforeMoves) it counts as in use, and nothing of it
// is removed.
enum class InUseProbe { beforeRemoval, beforeMoves };
bool versionInUse(const std::filesystem::path& dir, std::string_view clientExe,
                  InUseProbe probe = InUseProbe::beforeRemoval);

// A version folder kept because its client was running holds this file; a
// later run removes the folder once the client has gone.
inline constexpr std::string_view pendingRemovalName = "removal-pending";

}  // namespace quastel
