/*
 * Builds the UTF-8 argument list from the wide command line; erasing does nothing here.
 */
#include <windows.h>
#include <shellapi.h>

#include "core/args.h"
#include "core/win32_error.h"

namespace quastel {

std::vector<std::string> processArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &n);
  // On failure the list is empty, without even the program path.
  if (!list) return out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(list[i]));
  LocalFree(list);
  return out;
}

void eraseFromArguments(int, char**, std::string_view) {}

}  // namespace quastel
