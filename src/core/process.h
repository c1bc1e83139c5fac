// Starting other programs: every child of the program (the game client,
// xdg-mime; the gsettings query keeps its own pipe) and of its tests is
// described by one plain record and started here (process_posix.cpp,
// process_windows.cpp), so the rules of a start are written once: what the
// child inherits (its three streams and the handles named, nothing else),
// its window, console and group, and, on Windows, the one quoting of its
// command line.
//
// A Process is the handle on a started child. Letting go of it (destructor or
// release()) neither waits for the child nor ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quastel::processes {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
inline NativeHandle const noHandle = nullptr;
#else
using NativeHandle = int;  // file descriptor
inline constexpr NativeHandle noHandle = -1;
#endif

// Where one standard stream of the child goes: the null device (the
// default), the same stream of this process, or a handle of this process
// (which need not be inheritable: on Windows the child then gets a copy).
struct Stream {
  enum class Kind { NullDevice, Parent, Handle };
  Kind kind = Kind::NullDevice;
  NativeHandle handle = noHandle;

  static Stream nullDevice() { return {}; }
  static Stream parent() { return {Kind::Parent, noHandle}; }
  // noHandle stands for the null device.
  static Stream of(NativeHandle h) { return h == noHandle ? Stream{} : Stream{Kind::Handle, h}; }
};

struct ProcessDescription {
  std::filesystem::path program;
  std::vector<std::string> args;  // UTF-8, after the program name
  std::filesystem::path dir;      // working folder; empty: this process's
  Stream in, out, err;
  bool hidden = false;    // Windows: the start-up information asks for SW_HIDE
  bool detached = false;  // Windows: DETACHED_PROCESS, no console at all
  // A group of its own, cut off from this one's signals and Ctrl+C. Windows:
  // CREATE_NEW_PROCESS_GROUP; POSIX: a new session (setsid).
  bool newGroup = false;
  // Windows: the child may bring its window to the front (this process
  // allows it with AllowSetForegroundWindow before the child's first
  // instruction), so it does not open behind other windows. Elsewhere nothing.
  bool foreground = false;
  // Handles of this process the child gets beside its streams (on Windows
  // they must be inheritable). The child gets no other handle, whatever else
  // is marked inheritable here at the moment of the start.
  std::vector<NativeHandle> inherit;
};

// The creation flags a description gives CreateProcessW.
uint32_t windowsCreationFlags(const ProcessDescription& desc);

class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // A running child of this process by its id (on POSIX it must be a child
  // of this process to be waited for).
  static Result<Process> attach(unsigned long id);

  bool valid() const;
  unsigned long id() const { return id_; }

  // Whether it has ended (then its exit status is kept).
  bool exited();
  // Waits for the end, at most `timeout` when one is given; the exit status,
  // nothing while it still runs. A child ended by a signal reads 128 + the
  // signal's number.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Ends it at once if it still runs (SIGKILL; TerminateProcess with 137),
  // and waits for the end.
  void kill();
  // Lets go of it; the error of closing the handle. Afterwards !valid().
  Status release();

 private:
  friend Result<Process> start(const ProcessDescription& desc);
  void reset();

#ifdef _WIN32
  void* handle_ = nullptr;
#endif
  unsigned long id_ = 0;
  std::optional<int> status_;
};

// Starts the described child. Errors: "spawn <program>: <reason>" (POSIX),
// "CreateProcess <program>: <reason>" and those of the handle list (Windows).
Result<Process> start(const ProcessDescription& desc);

// The null device, open for reading and writing: inheritable on Windows,
// close-on-exec on POSIX (children get it as a Stream). noHandle when it
// does not open.
NativeHandle openNullDevice();
void closeHandle(NativeHandle handle);

// A Windows program receives one command-line string and splits it itself,
// by the rules of CommandLineToArgvW and the C runtime. These build that
// string so that the program reads back exactly the arguments given: any
// path or URL arrives whole, blanks, quotes and backslashes included. Pure
// text functions, built and tested on every platform.
//
// One argument after the program name: left as it is when it holds no blank,
// tab, line break or quote and is not empty; otherwise in quotes, with each
// quote escaped and the backslashes before a quote (or the closing quote)
// doubled.
std::string quoteWindowsArg(std::string_view arg);
// The program name in quotes (it is read up to the next quote, without
// escapes, and Windows paths hold no quotes), then the quoted arguments,
// separated by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace quastel::processes
