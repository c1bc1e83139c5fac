// A Windows program receives one command-line string and splits it itself,
// by the rules of CommandLineToArgvW and the C runtime. These functions build
// that string so that the program reads back exactly the arguments given:
// any path or URL arrives whole, blanks, quotes and backslashes included.
// Pure text functions, so they are built and tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quastel {

// One argument after the program name: left as it is when it holds no blank,
// tab, line break or quote and is not empty; otherwise in quotes, with each
// quote escaped and the backslashes before a quote (or the closing quote)
// doubled.
std::string quoteWindowsArg(std::string_view arg);

// The program name in quotes (it is read up to the next quote, without
// escapes, and Windows paths hold no quotes), then the quoted arguments,
// separated by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace quastel
