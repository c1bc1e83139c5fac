// The client's log file, made by the platform.
#pragma once

#include <filesystem>

#include "core/process.h"

namespace quastel::detail {

// A new "client-<random decimal>.log" in `dir`, created read-write only if no
// file of that name exists (a clash draws another number), inheritable by
// the child through the start. noHandle when it cannot be made.
processes::NativeHandle createClientLog(const std::filesystem::path& dir);

}  // namespace quastel::detail
