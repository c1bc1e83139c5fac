#include <windows.h>

#include <initializer_list>

#include "core/dll_search.h"

namespace quastel {

void restrictDllSearch() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The delay-loaded imports (QUASTEL_DELAY_LOADED in src/app/CMakeLists.txt)
  // are loaded from System32 right away. The program's own calls would find
  // them there anyway; this is for the system's DLLs that load them as
  // their own dependencies, whose search Wine does not restrict: once a DLL
  // of that name is loaded, every later load by name gets that one.
  for (const wchar_t* name : {L"bcrypt.dll", L"crypt32.dll"})
    LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace quastel
