// The part of the client's process description that is the platform's
// business: a hidden window, no console, a process group (or session) of its
// own, and the null device as the default standard streams. The launch fills
// in the rest (program, arguments, folder) and replaces output and error with
// the client's log file when it has one.
#pragma once

#include "core/process.h"

namespace quastel::clientlaunchcalls {

using ProcessDescription = processes::ProcessDescription;

// Hidden, detached and in a group of its own (Windows: SW_HIDE and
// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP; POSIX: a new session),
// allowed to take the foreground (Windows), and
// the null device, opened once for reading and writing, as standard input,
// output and error. If the null device does not open the streams stay unset
// (the start then gives the child the null device itself). Never fails.
void SetupProcAttr(ProcessDescription& desc);

}  // namespace quastel::clientlaunchcalls
