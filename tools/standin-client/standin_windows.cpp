#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

#include <cstdlib>
#include <string>

#include "core/win32_error.h"
#include "standin.h"

namespace standin {

namespace {

const char* fileType(HANDLE h) {
  // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE when it
  // fails; both read as "none".
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

// This process's parameters block, through ntdll (looked up, not linked).
const RTL_USER_PROCESS_PARAMETERS* processParameters() {
  using Query = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION info{};
  // The query returns an NTSTATUS, where zero is success.
  if (!query || query(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, nullptr) != 0 ||
      !info.PebBaseAddress)
    return nullptr;
  // Points into this process's live block, so the caller must not free it.
  return info.PebBaseAddress->ProcessParameters;
}

void writeHandle(DWORD which, const char* text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(which), text, static_cast<DWORD>(std::char_traits<char>::length(text)),
            &n, nullptr);
}

}  // namespace

std::string env(const char* name) {
  const std::wstring wname = quastel::widen(name);
  // Asked with no buffer, this returns the size with the closing NUL; the second call returns the
  // length without it. A value of "abc" gives 4, then 3, and the resize drops the spare character.
  // An unset variable gives 0.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return quastel::narrow(value);
}

std::filesystem::path workingDirectory() {
  // The same two steps as in env(): size with the NUL first, then length without it.
  std::wstring buf(GetCurrentDirectoryW(0, nullptr), L'\0');
  buf.resize(GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data()));
  return std::filesystem::path(buf);
}

void writeStdout(const char* text) { writeHandle(STD_OUTPUT_HANDLE, text); }
void writeStderr(const char* text) { writeHandle(STD_ERROR_HANDLE, text); }
void sleepMs(long ms) { Sleep(static_cast<DWORD>(ms)); }

nlohmann::json describeProcess() {
  nlohmann::json j;
  const wchar_t* line = GetCommandLineW();
  j["commandLine"] = quastel::narrow(line);
  int n = 0;
  nlohmann::json args = nlohmann::json::array();
  // The array and its strings are one allocation, which a single LocalFree releases.
  if (LPWSTR* argv = CommandLineToArgvW(line, &n)) {
    for (int i = 0; i < n; ++i) {
      if (i == 0) j["argv0"] = quastel::narrow(argv[i]);
      else args.push_back(quastel::narrow(argv[i]));
    }
    LocalFree(argv);
  }
  j["args"] = args;
  j["pid"] = GetCurrentProcessId();
  j["hasConsole"] = GetConsoleWindow() != nullptr;
  // What the creation flags left in the process parameters: the console
  // handle (-1 for a detached process) and the console flags (bit 0: a new
  // process group, which ignores Ctrl+C).
  if (const RTL_USER_PROCESS_PARAMETERS* params = processParameters()) {
    j["consoleHandle"] = reinterpret_cast<intptr_t>(params->Reserved2[0]);
    // The flags are 32 bits wide but sit in a pointer-sized slot, so the cast drops the padding
    // above them on 64-bit Windows.
    j["consoleFlags"] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(params->Reserved2[1]));
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  j["startupFlags"] = si.dwFlags;
  // Means something only if startupFlags contains STARTF_USESHOWWINDOW.
  j["showWindow"] = si.wShowWindow;
  j["stdin"] = fileType(GetStdHandle(STD_INPUT_HANDLE));
  j["stdout"] = fileType(GetStdHandle(STD_OUTPUT_HANDLE));
  j["stderr"] = fileType(GetStdHandle(STD_ERROR_HANDLE));

  // The parent names a handle to a file of a known size; the value is taken
  // for that file only if it is open here and the size matches.
  if (const std::string probe = env("QUASTEL_STANDIN_PROBE"); !probe.empty()) {
    auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(probe.c_str(), nullptr, 10)));
    // An unset size reads as 0, which then matches only an empty file.
    const long long want = std::strtoll(env("QUASTEL_STANDIN_PROBE_SIZE").c_str(), nullptr, 10);
    DWORD flags = 0;
    LARGE_INTEGER size{};
    // The order matters: the size is asked for only once the value is known to be an open handle
    // here.
    j["probeInherited"] = GetHandleInformation(h, &flags) && GetFileSizeEx(h, &size) &&
                          size.QuadPart == want;
  }
  return j;
}

}  // namespace standin

// The parameters go unused because describeProcess() splits the full command line itself, program
// name included.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return standin::run(); }
