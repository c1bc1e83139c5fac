// The Windows uninstaller: "Uninstall.exe" in the app directory, started by
// Apps & features (UninstallString, or QuietUninstallString with "/S").
//
// It is a program of its own, written against Win32 alone: the bootstrapper
// carries it inside its executable and writes it beside the copy, and the
// core library's file layer (std::filesystem and all) would make it ten
// times larger. What it removes is named in core/layout.h, shared with the
// registration.
//
// A running executable cannot delete itself on Windows. Once everything
// else is gone, it copies itself to the temporary folder, opens that copy
// with FILE_FLAG_DELETE_ON_CLOSE and starts it with the handle and a handle
// on this process: the copy waits for this process to end, removes
// "Uninstall.exe" and the then empty app folder, and its file goes when it
// ends and the last handle on it closes. No shell or script is involved.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry_key_windows.h"
#include "core/constants.h"
#include "core/layout.h"
#include "uninstall/waits_windows.h"

namespace {

namespace layout = quastel::layout;
using std::wstring;
using std::wstring_view;

constexpr const wchar_t* title = L"Uninstall Quastel";
constexpr const wchar_t* cleanupSwitch = L"/cleanup";

wstring wide(std::string_view ascii) { return wstring(ascii.begin(), ascii.end()); }

std::string utf8(wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

wstring systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  wstring text = n ? wstring(buf, n) : L"error " + std::to_wstring(code);
  LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
    text.pop_back();
  return text;
}

bool sameText(wstring_view a, wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The path as the file calls take it: "\\?\" before a full path, so deep
// client files and names with trailing dots are reached as they are.
wstring sys(const wstring& path) {
  if (path.starts_with(L"\\\\")) return path;
  return L"\\\\?\\" + path;
}

wstring join(const wstring& dir, wstring_view name) { return dir + L"\\" + wstring(name); }

// The names in `dir` (without "." and "..").
struct Entry {
  wstring name;
  DWORD attributes;
};
std::vector<Entry> list(const wstring& dir) {
  std::vector<Entry> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(sys(join(dir, L"*")).c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    wstring_view n = fd.cFileName;
    if (n != L"." && n != L"..") out.push_back({wstring(n), fd.dwFileAttributes});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// What could not be removed, with the system's reason.
struct Failure {
  wstring path;
  DWORD code = 0;
};

using quastel::uninstall::removalWaitMs;
using quastel::uninstall::waitingOut;

// Removes `path` and everything under it; links are removed, never
// followed; read-only files are cleared first. A missing path is fine.
// Another program's hold on a file (a scanner's) is waited out, and so is a
// folder whose last files are still going. The first failure is kept, and
// the rest is still attempted. Whether all of it went.
bool removeTree(const wstring& path, Failure& failure) {
  auto fail = [&](DWORD code) {
    if (!failure.code) failure = {path, code};
    return false;
  };
  const wstring target = sys(path);
  DWORD attr = GetFileAttributesW(target.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    if (DWORD e = GetLastError(); !missing(e)) return fail(e);
    return true;
  }
  if (attr & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(target.c_str(), attr & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!waitingOut([&] { return DeleteFileW(target.c_str()) || missing(GetLastError()); },
                    removalWaitMs))
      return fail(GetLastError());
    return true;
  }
  bool emptied = true;
  if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT))
    for (const Entry& e : list(path)) emptied = removeTree(join(path, e.name), failure) && emptied;
  // A folder whose own files could not go is not waited for.
  auto removed = [&] { return RemoveDirectoryW(target.c_str()) != 0; };
  if (emptied ? !waitingOut(removed, removalWaitMs) : !removed()) return fail(GetLastError());
  return true;
}

// Whether another process has `path` open in a way that keeps us out: a
// running executable (its image cannot be opened for writing), a
// bootstrapper's log file (open without sharing), a held lock file.
bool heldByAnother(const wstring& path) {
  HANDLE h = CreateFileW(sys(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  DWORD e = GetLastError();
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
}

// A client runs from the version folder `dir`: its executable is held, or
// the folder cannot be moved because a file in it is open.
bool versionInUse(const wstring& dir) {
  for (std::string_view year : quastel::clientYears) {
    wstring client = join(dir, wide(layout::clientFolderPrefix) + wide(year));
    if (heldByAnother(join(client, wide(quastel::clientExecutable)))) return true;
  }
  wstring aside = dir + L".in-use-check";
  if (!MoveFileExW(sys(dir).c_str(), sys(aside).c_str(), 0)) return true;
  // Something may have opened a file in it meanwhile (a virus scanner): the
  // move back waits that out, so the version is not left under the check's
  // name. Should it still be refused, the folder is held after all, and the
  // next bootstrapper run installs that version again.
  return !waitingOut([&] { return MoveFileExW(sys(aside).c_str(), sys(dir).c_str(), 0) != 0; }, 30000);
}

enum class InUse { nothing, client, bootstrapper };

// `lockHeld`: this process holds the install lock itself.
InUse whatRuns(const wstring& appDir, bool lockHeld) {
  wstring store = join(appDir, wide(layout::versionStoreName));
  for (const Entry& e : list(store))
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) && versionInUse(join(store, e.name)))
      return InUse::client;
  wstring copy = join(appDir, wide(layout::handlerCopyName));
  if (heldByAnother(copy)) return InUse::bootstrapper;
  for (std::string_view suffix : layout::handlerCopySuffixes)
    if (heldByAnother(copy + wide(suffix))) return InUse::bootstrapper;
  if (!lockHeld && heldByAnother(join(appDir, wide(layout::installLockName))))
    return InUse::bootstrapper;
  // Every bootstrapper run keeps its log file open, unshared, while it lives.
  wstring logs = join(appDir, wide(layout::logsName));
  for (const Entry& e : list(logs))
    if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY) && heldByAnother(join(logs, e.name)))
      return InUse::bootstrapper;
  return InUse::nothing;
}

// ---------------------------------------------------------------- registry

using quastel::registry::Key;

// A REG_SZ value, or nothing.
bool readString(HKEY key, const wchar_t* name, wstring& out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  out = buf;
  return true;
}

// Removes the key `name` under `parent` if nothing is left in it.
void removeIfEmpty(HKEY parent, const wchar_t* name) {
  Key k;
  if (RegOpenKeyExW(parent, name, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return;
  DWORD subkeys = 0, values = 0;
  if (RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return;
  if (subkeys == 0 && values == 0) {
    RegCloseKey(k.h);
    k.h = nullptr;
    RegDeleteKeyW(parent, name);
  }
}

// Deletes `name` under `key` if it holds `expected` (letter case aside).
void deleteValueIf(HKEY key, const wchar_t* name, wstring_view expected) {
  wstring v;
  if (readString(key, name, v) && sameText(v, expected)) RegDeleteValueW(key, name);
}

// The scheme's keys, as the registration writes them for `copy`, go only
// while they still name this app directory's copy; whatever else someone
// put under them stays, and so do the keys that still hold it.
void removeLinkKeys(const wstring& copy) {
  Key scheme;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\quastel-player", 0, KEY_ALL_ACCESS,
                    &scheme.h) != ERROR_SUCCESS)
    return;
  {
    Key command;
    if (RegOpenKeyExW(scheme.h, L"shell\\open\\command", 0, KEY_ALL_ACCESS, &command.h) !=
        ERROR_SUCCESS)
      return;
    wstring value;
    if (!readString(command.h, nullptr, value) || !sameText(value, L"\"" + copy + L"\" \"%1\""))
      return;
    RegDeleteValueW(command.h, nullptr);
  }
  removeIfEmpty(scheme.h, L"shell\\open\\command");
  removeIfEmpty(scheme.h, L"shell\\open");
  removeIfEmpty(scheme.h, L"shell");
  {
    Key icon;
    if (RegOpenKeyExW(scheme.h, L"DefaultIcon", 0, KEY_ALL_ACCESS, &icon.h) == ERROR_SUCCESS)
      deleteValueIf(icon.h, nullptr, L"\"" + copy + L"\",0");
  }
  removeIfEmpty(scheme.h, L"DefaultIcon");
  deleteValueIf(scheme.h, nullptr, L"URL: Quastel Protocol");
  deleteValueIf(scheme.h, L"URL Protocol", L"");
  RegCloseKey(scheme.h);
  scheme.h = nullptr;
  Key classes;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, KEY_ALL_ACCESS, &classes.h) ==
      ERROR_SUCCESS)
    removeIfEmpty(classes.h, L"quastel-player");
}

// The Apps & features entry, when it is this app directory's.
void removeEntry(const wstring& appDir) {
  const wstring path(layout::uninstallKey);
  {
    Key entry;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &entry.h) != ERROR_SUCCESS)
      return;
    wstring location;
    if (!readString(entry.h, L"InstallLocation", location) || !sameText(location, appDir)) return;
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
}

// ---------------------------------------------------------------- output

bool quiet = false;

// Every message goes to standard error (a test or a script reads it there)
// and, unless quiet, to a message box.
int tell(const wstring& text, UINT icon, int status) {
  std::string line = utf8(text) + "\n";
  DWORD written = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE)
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (!quiet) MessageBoxW(nullptr, text.c_str(), title, MB_OK | icon);
  return status;
}

wstring refusal(InUse what) {
  return what == InUse::client
             ? L"Quastel cannot be uninstalled while the game is running.\n\n"
               L"Close the game, then uninstall Quastel again. Nothing was removed."
             : L"Quastel cannot be uninstalled while the Quastel Installer is running.\n\n"
               L"Close the Quastel Installer, then uninstall Quastel again. Nothing was removed.";
}

// ---------------------------------------------------------------- the steps

wstring ownPath() {
  wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

wstring parentOf(const wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == wstring::npos ? wstring() : path.substr(0, slash);
}

wstring leafOf(const wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == wstring::npos ? path : path.substr(slash + 1);
}

wstring temporaryDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return {};
  wstring dir(buf, n);
  while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  return dir;
}

// Removes everything of the installation but this program and the folder.
// The first failure, if any.
Failure removeInstallation(const wstring& appDir) {
  Failure failure;
  // The temporary archives the program recorded (an empty file of the same
  // name in its record folder, held by its run while it lives); other
  // programs' files there are never touched. A record that opens unshared
  // is nobody's; a clean-up that fails is no failure of the removal.
  const wstring records = join(appDir, wide(layout::temporaryRecordName));
  if (wstring tmp = temporaryDir(); !tmp.empty())
    for (const Entry& e : list(records)) {
      std::string n = utf8(e.name);
      if (!layout::isArchiveName(n) || (e.attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      HANDLE h = CreateFileW(sys(join(records, e.name)).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      DeleteFileW(sys(join(tmp, e.name)).c_str());
      CloseHandle(h);
    }
  removeTree(records, failure);
  removeTree(join(appDir, wide(layout::versionStoreName)), failure);
  removeTree(join(appDir, wide(layout::downloadsName)), failure);
  removeTree(join(appDir, wide(layout::logsName)), failure);
  for (const Entry& e : list(appDir)) {
    std::string n = utf8(e.name);
    if (n.starts_with(layout::clientLogPrefix) && n.ends_with(layout::clientLogSuffix))
      removeTree(join(appDir, e.name), failure);
  }
  wstring copy = join(appDir, wide(layout::handlerCopyName));
  for (std::string_view suffix : layout::handlerCopySuffixes) removeTree(copy + wide(suffix), failure);
  removeTree(copy, failure);
  return failure;
}

// The second half, in the temporary copy: waits for the uninstaller that
// started it to end, then removes it and the app folder if nothing else is
// left there. The copy's own file goes with its last handle.
int cleanup(const wstring& appDir, HANDLE parent) {
  if (WaitForSingleObject(parent, 60000) != WAIT_OBJECT_0) return layout::exitFailed;
  CloseHandle(parent);
  wstring self = join(appDir, wide(layout::uninstallerName));
  // A virus scanner may look at the file a moment after its process ended.
  waitingOut([&] { return DeleteFileW(sys(self).c_str()) || missing(GetLastError()); }, removalWaitMs);
  RemoveDirectoryW(sys(appDir).c_str());  // only when empty: the rest stays
  return layout::exitRemoved;
}

// Starts the temporary copy that removes this program once it has ended.
bool startCleanup(const wstring& self, const wstring& appDir) {
  wstring tmp = temporaryDir();
  if (tmp.empty()) return false;
  wstring copy;
  for (int i = 0; i < 100 && copy.empty(); ++i) {
    wstring name = join(tmp, L"Quastel-uninstall-" + std::to_wstring(GetTickCount64() + i) + L".exe");
    if (CopyFileW(sys(self).c_str(), sys(name).c_str(), TRUE)) copy = name;
    else if (GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (copy.empty()) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The loader opens the image for reading and shares deletion, which this
  // handle needs; the file goes when the copy's inherited handle closes. A
  // scanner looking at the new copy is waited for a few seconds.
  HANDLE doomed = quastel::uninstall::openWaiting(sys(copy).c_str(), DELETE,
                                                  FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                                                  FILE_FLAG_DELETE_ON_CLOSE, 5000);
  if (doomed == INVALID_HANDLE_VALUE) {
    DeleteFileW(sys(copy).c_str());
    return false;
  }
  HANDLE self_process = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self_process,
                  SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0);

  HANDLE handles[] = {doomed, self_process};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  bool ok = self_process && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
            UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                      sizeof(handles), nullptr, nullptr);
  if (ok) {
    // Numbers and a path of our own, quoted; the copy takes nothing else.
    wstring commandLine = L"\"" + copy + L"\" " + cleanupSwitch + L" " +
                          std::to_wstring(reinterpret_cast<uintptr_t>(self_process)) + L" \"" +
                          appDir + L"\"";
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    // Its working folder is the temporary one: a process whose working
    // folder is the app folder would keep it from going.
    ok = CreateProcessW(copy.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, tmp.c_str(),
                        &si.StartupInfo, &pi);
    if (ok) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    DeleteProcThreadAttributeList(attributes);
  }
  if (self_process) CloseHandle(self_process);
  CloseHandle(doomed);  // without a started copy, the file goes now
  return ok;
}

int uninstall(const wstring& self) {
  const wstring appDir = parentOf(self);
  // Only from the Quastel folder it was placed in: what it removes is named
  // relative to its own folder.
  if (!sameText(leafOf(appDir), wide(layout::appFolder)) ||
      !sameText(leafOf(self), wide(layout::uninstallerName)))
    return tell(L"This uninstaller removes Quastel from the folder it was installed in, and it "
                L"is not there:\n" + self,
                MB_ICONERROR, layout::exitMisplaced);

  if (InUse what = whatRuns(appDir, false); what != InUse::nothing)
    return tell(refusal(what), MB_ICONWARNING, layout::exitInUse);

  if (!quiet) {
    wstring question = L"Remove Quastel from this computer?\n\nThis removes the installed game, "
                       L"its logs and the quastel-player link handler.\n\nFolder: " + appDir;
    if (MessageBoxW(nullptr, question.c_str(), title,
                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
      return layout::exitCancelled;
  }

  // The install lock, held for the removal: a bootstrapper that starts now
  // waits for it instead of installing into a folder that is going.
  wstring lockPath = join(appDir, wide(layout::installLockName));
  HANDLE lock = CreateFileW(sys(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool lockMade = lock != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
  if (lock == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
    return tell(refusal(InUse::bootstrapper), MB_ICONWARNING, layout::exitInUse);
  // Asked again: something may have started while the question was open.
  if (InUse what = whatRuns(appDir, lock != INVALID_HANDLE_VALUE); what != InUse::nothing) {
    if (lockMade) DeleteFileW(sys(lockPath).c_str());  // nothing of ours is left behind
    if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
    return tell(refusal(what), MB_ICONWARNING, layout::exitInUse);
  }

  Failure failure = removeInstallation(appDir);
  if (failure.code) {
    // The entry and the link keys stay, so the user can try again.
    if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
    return tell(L"Quastel could not be removed completely:\n" + failure.path + L": " +
                    systemMessage(failure.code) + L"\n\nClose any program that uses files in\n" +
                    appDir + L"\nthen uninstall Quastel again.",
                MB_ICONERROR, layout::exitFailed);
  }
  removeLinkKeys(join(appDir, wide(layout::handlerCopyName)));
  removeEntry(appDir);
  if (lock != INVALID_HANDLE_VALUE) {
    DeleteFileW(sys(lockPath).c_str());  // shared for deletion: goes at the close
    CloseHandle(lock);
  }
  // Said before the copy starts, which waits for this process to end.
  if (!quiet)
    MessageBoxW(nullptr, L"Quastel was removed from this computer.", title,
                MB_OK | MB_ICONINFORMATION);
  if (!startCleanup(self, appDir)) {
    // Everything but this program is gone; say where it stays.
    return tell(L"This uninstaller could not remove itself; delete the folder\n" + appDir +
                    L"\nto finish.",
                MB_ICONINFORMATION, layout::exitRemoved);
  }
  return layout::exitRemoved;
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return layout::exitMisplaced;
  std::vector<wstring> args(argv + 1, argv + argc);
  LocalFree(argv);

  if (args.size() == 3 && args[0] == cleanupSwitch) {
    // Only a handle this process inherited from the uninstaller it waits for.
    HANDLE parent = reinterpret_cast<HANDLE>(
        static_cast<uintptr_t>(_wcstoui64(args[1].c_str(), nullptr, 10)));
    if (GetProcessId(parent) == 0 || !sameText(leafOf(args[2]), wide(layout::appFolder)))
      return layout::exitMisplaced;
    return cleanup(args[2], parent);
  }
  for (const wstring& a : args)
    if (sameText(a, wide(layout::quietSwitch))) quiet = true;
  for (const wstring& a : args)
    if (!sameText(a, wide(layout::quietSwitch)))
      return tell(L"Unknown argument: " + a + L"\n\nUsage: Uninstall.exe [/S]", MB_ICONERROR,
                  layout::exitMisplaced);
  wstring self = ownPath();
  if (self.empty()) return tell(L"Cannot find this program's own path.", MB_ICONERROR, layout::exitFailed);
  return uninstall(self);
}
