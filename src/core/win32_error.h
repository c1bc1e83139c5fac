// Windows error codes as std::error_code with the system's own message text
// (FormatMessageW, as UTF-8). The category maps the common codes to the
// portable conditions, so Error::is(std::errc::no_such_file_or_directory)
// holds for ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND alike.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

#ifdef _WIN32
#include <windows.h>

namespace quastel {

const std::error_category& win32Category();
std::error_code win32Code(DWORD code);
std::string win32Message(DWORD code);
// "<op>: <system message>" carrying the code.
Error win32Error(std::string_view op, DWORD code);

// UTF-8 <-> UTF-16 at the Win32 boundary.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace quastel
#endif
