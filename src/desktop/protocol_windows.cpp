// The Windows half: the scheme's keys under HKCU\Software\Classes.
#include <windows.h>

#include "core/registry_key_windows.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "desktop/protocol.h"

namespace quastel::windowsprotocol {

namespace {

using registry::Key;

// context carries the %w at which the Windows error's message and code are put in.
Error regError(std::string_view context, LSTATUS code) {
  Error inner(win32Message(static_cast<DWORD>(code)), win32Code(static_cast<DWORD>(code)));
  return errorf(context, inner);
}

// Opens the key if it exists and leaves its contents alone, so registering again overwrites our
// values and keeps those of others.
LSTATUS createKey(HKEY parent, const wchar_t* name, Key& key) {
  return RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &key.h, nullptr);
}

// REG_SZ with its terminating NUL counted in the size.
LSTATUS setString(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The size is in bytes, not characters: an empty value is stored as 2 bytes, its NUL alone.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

// Works from the scheme key downwards, as each key is created under its parent's handle. The first
// failure returns at once and keeps what was written so far. The command comes last, so a run that
// stops early has not changed it.
Status registerHandler(const fs::path& handlerExe) {
  log::printf("Registering protocol handler for %s using %s\n", protocolScheme, handlerExe);
  const std::string exe = toUtf8(handlerExe);
  const std::wstring scheme = widen(protocolScheme);

  Key classes, schemeKey, icon, shell, open, command;
  // Opened with just the right to create subkeys, as nothing is written to Classes itself.
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, KEY_CREATE_SUB_KEY,
                             &classes.h);
  if (rc != ERROR_SUCCESS) return regError("failed to open Classes key: %w", rc);
  if ((rc = createKey(classes.h, scheme.c_str(), schemeKey)) != ERROR_SUCCESS)
    return regError("failed to create protocol key: %w", rc);
  // A null name sets the key's default value.
  if ((rc = setString(schemeKey.h, nullptr, L"URL: Quastel Protocol")) != ERROR_SUCCESS)
    return regError("failed to set default value: %w", rc);
  // Windows takes a class for a URL scheme when this value is present; its data stays empty.
  if ((rc = setString(schemeKey.h, L"URL Protocol", L"")) != ERROR_SUCCESS)
    return regError("failed to set URL Protocol value: %w", rc);
  if ((rc = createKey(schemeKey.h, L"DefaultIcon", icon)) != ERROR_SUCCESS)
    return regError("failed to create DefaultIcon key: %w", rc);
  if ((rc = setString(icon.h, nullptr, widen(sformat("\"%s\",0", exe)))) != ERROR_SUCCESS)
    return regError("failed to set icon path: %w", rc);
  if ((rc = createKey(schemeKey.h, L"shell", shell)) != ERROR_SUCCESS)
    return regError("failed to create shell key: %w", rc);
  if ((rc = createKey(shell.h, L"open", open)) != ERROR_SUCCESS)
    return regError("failed to create open key: %w", rc);
  if ((rc = createKey(open.h, L"command", command)) != ERROR_SUCCESS)
    return regError("failed to create command key: %w", rc);
  // %%1 comes out of the format as %1, which the shell replaces with the link. For C:\A
  // B\Quastel.exe the value is "C:\A B\Quastel.exe" "%1".
  if ((rc = setString(command.h, nullptr, widen(sformat("\"%s\" \"%%1\"", exe)))) != ERROR_SUCCESS)
    return regError("failed to set command value: %w", rc);
  log::write("Successfully registered protocol handler\n");
  return {};
}

}  // namespace quastel::windowsprotocol
