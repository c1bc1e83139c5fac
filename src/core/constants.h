// The build constants that fix the program's behaviour.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace quastel {

inline constexpr std::string_view bootstrapperVersion = "2.3";
inline constexpr std::string_view clientLane = "Windows";
inline constexpr std::string_view clientExecutable = "QuastelPlayerWin.exe";
inline constexpr std::array<std::string_view, 1> clientYears = {"2016"};
inline constexpr std::chrono::seconds placeLauncherDelay{2};
// The app directory's folder inside the user's configuration directory.
inline constexpr std::string_view appFolderName = "Quastel";
// The asset the setup server offers the bootstrapper under.
inline constexpr std::string_view bootstrapperAsset = "QuastelBootstrapper.exe";

}  // namespace quastel
