// What the launch needs from the platform beyond the process attributes:
// an exclusively created log file and the start of the process itself.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "game/clientlaunchcalls.h"

namespace quastel::detail {

// A new "client-<random decimal>.log" in `dir`, created read-write only if no
// file of that name exists (a clash draws another number), inheritable by
// the child through the start. noFile when it cannot be made.
clientlaunchcalls::FileHandle createClientLog(const std::filesystem::path& dir);

// Starts the described process and lets go of it. The error texts are the
// launch's own ("failed to start client: %w" and the two after it).
Status startClient(const clientlaunchcalls::ProcessDescription& desc);

void closeFile(clientlaunchcalls::FileHandle file);

}  // namespace quastel::detail
