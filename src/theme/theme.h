// Which variant of the look the user's desktop asks applications for: read
// once at start-up so the window can fix its theme to it. There is no error
// result: the window opens whatever happens, so each failure is logged and
// answered with dark.
//
// Windows: HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize,
// value "AppsUseLightTheme" (REG_DWORD or REG_QWORD); 1 is light, anything
// else dark. Linux: the GNOME colour-scheme setting read with `gsettings`
// (only an explicit 'prefer-light' is light, the same rule as on Windows where
// nothing but an explicit 1 is light); no gsettings, an unknown answer or
// one slower than a blink give dark, silently, since a desktop without that
// setting is normal there.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quastel::themecode {

// The variant numbers the toolkit passes with every colour lookup.
inline constexpr unsigned variantDark = 0;
inline constexpr unsigned variantLight = 1;

unsigned DetectSystemTheme();

// Writes "YYYY/MM/DD HH:MM:SS <text> <error>\n" (local time) to standard
// error, the form the standard logger uses for the detection's warnings.
void logWarning(std::string_view text, const Error& error);

}  // namespace quastel::themecode
