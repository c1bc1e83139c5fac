// The process's argument list as UTF-8, program path first. On Windows it
// comes from GetCommandLineW split by CommandLineToArgvW (the ANSI argv would
// lose every character outside the code page); elsewhere it is argv.
#pragma once

#include <string>
#include <vector>

namespace quastel {

std::vector<std::string> processArguments(int argc, char** argv);

}  // namespace quastel
