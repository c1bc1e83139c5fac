// Where the program lets Windows look for DLLs it loads by name. Windows
// searches the executable's own folder first by default, and the program is
// often started from a Downloads folder: a DLL dropped there under the name
// of one the program (or GLFW, or a system DLL on its behalf) loads would run
// inside it. The entry calls this first, so every later load by name looks in
// System32 only; the imports that are not KnownDLLs are delay-loaded
// (cmake/DelayLoad.cmake), so they too are loaded only after this call.
#pragma once

namespace quastel {

// Windows: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), then the
// delay-loaded imports loaded from System32. Elsewhere nothing.
void restrictDllSearch();

}  // namespace quastel
