// The description of the client process under construction, and the part of
// it that is the platform's business: a hidden window, no console, a process
// group (or session) of its own, and the null device as the default standard
// streams. The launch fills in the rest (program, arguments, folder) and
// replaces output and error with the client's log file when it has one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quastel::clientlaunchcalls {

#ifdef _WIN32
using FileHandle = void*;  // HANDLE
inline FileHandle const noFile = nullptr;
#else
using FileHandle = int;    // file descriptor
inline constexpr FileHandle noFile = -1;
#endif

// Windows: DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP.
inline constexpr uint32_t clientCreationFlags = 0x00000008 | 0x00000200;

struct ProcAttr {
  bool HideWindow = false;      // start-up information asks for SW_HIDE
  uint32_t CreationFlags = 0;   // Windows creation flags
  bool NewSession = false;      // POSIX: the child calls setsid
  // Unset streams are connected to the null device when the process starts.
  FileHandle Stdin = noFile;
  FileHandle Stdout = noFile;
  FileHandle Stderr = noFile;
};

struct ProcessDescription {
  std::filesystem::path Program;
  std::vector<std::string> Args;   // after the program name
  std::filesystem::path Dir;       // working directory
  ProcAttr Attr;
};

// Hidden window and the client's creation flags (a new session on POSIX), and
// the null device, opened once for reading and writing, as standard input,
// output and error. If the null device does not open the streams stay unset.
// Never fails.
void SetupProcAttr(ProcessDescription& desc);

}  // namespace quastel::clientlaunchcalls
