// The process's argument list as UTF-8, program path first. On Windows it
// comes from GetCommandLineW split by CommandLineToArgvW (the ANSI argv would
// lose every character outside the code page); elsewhere it is argv.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quastel {

std::vector<std::string> processArguments(int argc, char** argv);

// Overwrites every occurrence of `secret` in the process's own argument
// memory (argv[1] on) with '*', once the arguments have been parsed: on Linux
// other users read a process's arguments from /proc/PID/cmdline. Nothing on
// Windows, where only the user's own processes can read the command line.
void eraseFromArguments(int argc, char** argv, std::string_view secret);

}  // namespace quastel
