// Which variant of the look the user's desktop asks applications for: read
// once at start-up so the window can fix its theme to it. There is no error
// result: the window opens whatever happens, and every failure answers dark.
//
// Windows: HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize,
// value "AppsUseLightTheme" (REG_DWORD or REG_QWORD); 1 is light, anything
// else dark. A key that cannot be opened or a value that cannot be read is
// logged as a warning (log::warning). Linux: the GNOME colour-scheme setting
// read with `gsettings` (only an explicit 'prefer-light' is light, the same
// rule as on Windows where nothing but an explicit 1 is light); no
// gsettings, an unknown answer or one slower than a blink give dark,
// silently, since a desktop without that setting is normal there.
#pragma once

#include "core/theme_variant.h"

namespace quastel::themecode {

ThemeVariant DetectSystemTheme();

}  // namespace quastel::themecode
