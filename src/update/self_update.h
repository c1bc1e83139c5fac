// Keeps the bootstrapper's own executable at the version the setup server
// offers. The offered file is downloaded beside the executable as "<exe>.new",
// the current file is renamed to "<exe>.old" and the new one renamed into its
// place. Renaming rather than overwriting is what works on a running image on
// Windows; the process carries on with the code it loaded and the new file
// takes effect at the next start.
//
// Two bootstrappers started at once would share "<exe>.new": the one that
// opens it first holds it exclusively (a handle without read/write sharing on
// Windows, flock elsewhere) until its renames are done, and the other skips
// the update with an error saying so. A ".new" left by a killed run is held
// by nobody and is simply truncated and reused.
//
// If the second rename fails, the previous executable is moved back from
// ".old", so an executable always stands at the path.
//
// Nothing is renamed unless the download is complete, not empty and starts
// like an executable of this platform (update/executable_check.h), and, in a
// build with an update key, its signature (net/signature.h) matches; the
// signature is fetched before ".new" is opened, so a missing one leaves every
// file as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "net/setup_server.h"

namespace quastel {

// Updates the running executable when the server offers a version other
// than bootstrapperVersion. The lane and the client executable name do not
// change what it does (the asset is always bootstrapperAsset).
Status maybeSelfUpdate(const SetupServer& server, std::string_view lane,
                       std::string_view clientExe);

// The same for the executable at `exePath`.
Status maybeSelfUpdateAt(const SetupServer& server, const std::filesystem::path& exePath);

// The same with the executable path asked for only once an update is due.
Status maybeSelfUpdateWith(const SetupServer& server,
                           const std::function<Result<std::filesystem::path>()>& exePath);

}  // namespace quastel
