// How a child sees its own start: the test program tests/programs/process_child
// started with a description's settings reports its standard streams and,
// per platform, its console, process group, window and session, so that a
// test checks what a started program finds rather than the flags passed.
#pragma once

#include <filesystem>
#include <string>

#include "core/process.h"

namespace quastel::test {

// The process child, by the path the build compiles in.
std::filesystem::path processChildExe();

// Starts the process child with `desc`'s streams, folder and flags (its
// program and arguments are replaced) and returns what it reported, e.g.
// "in=null out=null err=null session=own" (POSIX) or "in=null out=null
// err=null console=none ctrl-c=ignored window=hidden" (Windows); a failed
// start or run reads as its reason.
std::string observedStart(processes::ProcessDescription desc);

// Windows: makes sure this process has a console its children can share,
// so that a child that is not detached reports one. Elsewhere nothing.
void ensureConsole();

}  // namespace quastel::test
