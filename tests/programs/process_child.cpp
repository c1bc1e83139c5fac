// A child for the process tests: does one thing its arguments ask and ends.
//   process_child exit N              ends with status N
//   process_child sleep MS            sleeps, then ends with 0
//   process_child args FILE ARG...    writes each ARG and a line break to FILE
//   process_child probe FILE H...     writes per handle value H the size of
//                                     the file it is open on here, or "-",
//                                     separated by blanks
//   process_child streams             copies standard input to standard output
//                                     and writes "err" to standard error
//   process_child hold FILE READY     holds FILE as a run holds its kept
//                                     download, then writes READY and sleeps
//                                     until it is ended
//   process_child temporary APPDIR READY
//                                     makes a temporary archive recorded in
//                                     APPDIR as a run does, writes its path
//                                     to READY and sleeps until it is ended
//   process_child observe FILE        writes to FILE what it finds itself
//                                     started with: per standard stream
//                                     "null" (the null device) or "other";
//                                     POSIX: whether it leads a session of
//                                     its own; Windows: whether it has a
//                                     console, ignores Ctrl+C as a new
//                                     process group does, and was asked to
//                                     hide its window
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/args.h"
#include "core/held_files.h"
#include "core/paths.h"

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string sizeOf(unsigned long long value) {
#ifdef _WIN32
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), &size)) return "-";
  return std::to_string(size.QuadPart);
#else
  struct stat st {};
  if (fstat(static_cast<int>(value), &st) != 0 || !S_ISREG(st.st_mode)) return "-";
  return std::to_string(st.st_size);
#endif
}

#ifdef _WIN32
// The kernel's name of the object behind a handle ("\\Device\\Null" for
// the null device), or "" when it has none.
std::wstring objectName(HANDLE h) {
  alignas(8) unsigned char buf[2048];
  ULONG len = 0;
  if (NtQueryObject(h, ObjectNameInformation, buf, sizeof buf, &len) != 0) return L"";
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buf);
  if (!name->Buffer) return L"";
  return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

std::string streamKind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  // Wine opens the null device as the host's /dev/null.
  const std::wstring name = objectName(h);
  return name == L"\\Device\\Null" || name == L"\\??\\Z:\\dev\\null" ? "null" : "other";
}

std::string observed() {
  std::string text = "in=" + streamKind(STD_INPUT_HANDLE) + " out=" +
                     streamKind(STD_OUTPUT_HANDLE) + " err=" + streamKind(STD_ERROR_HANDLE);
  // Attached to a console (its parent's): the console lists this process.
  DWORD ids[16];
  text += GetConsoleProcessList(ids, 16) == 0 ? " console=none" : " console=yes";
  // A new process group starts with Ctrl+C ignored: the first bit of the
  // console flags its start-up parameters carry (after the four sizes and
  // flags, and the console handle).
  PROCESS_BASIC_INFORMATION info{};
  ULONG consoleFlags = 0;
  if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info,
                                nullptr) == 0) {
    const auto* params =
        reinterpret_cast<const unsigned char*>(info.PebBaseAddress->ProcessParameters);
    std::memcpy(&consoleFlags, params + 16 + sizeof(HANDLE), sizeof consoleFlags);
  }
  text += (consoleFlags & 1) ? " ctrl-c=ignored" : " ctrl-c=handled";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  const bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
  text += hidden ? " window=hidden" : " window=default";
  return text;
}
#else
std::string streamKind(int fd) {
  struct stat st {}, null {};
  if (fstat(fd, &st) != 0) return "none";
  if (stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev)
    return "null";
  return "other";
}

std::string observed() {
  return "in=" + streamKind(0) + " out=" + streamKind(1) + " err=" + streamKind(2) +
         (getsid(0) == getpid() ? " session=own" : " session=inherited");
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace quastel;
  const std::vector<std::string> args = processArguments(argc, argv);
  if (args.size() < 2) return 2;
  const std::string& what = args[1];
  if (what == "exit" && args.size() == 3) return std::stoi(args[2]);
  if (what == "sleep" && args.size() == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2])));
    return 0;
  }
  if ((what == "args" || what == "probe") && args.size() >= 3) {
    // Everything is looked at before the record opens (which takes a handle).
    std::string text;
    for (size_t i = 3; i < args.size(); ++i) {
      if (what == "args") {
        text += args[i];
        text += '\n';
        continue;
      }
      if (i > 3) text += ' ';
      text += sizeOf(std::stoull(args[i]));
    }
    std::ofstream out(fromUtf8(args[2]), std::ios::binary);
    out << text;
    return out ? 0 : 1;
  }
  if (what == "hold" && args.size() == 4) {
    if (!heldfiles::holdKept(fromUtf8(args[2]))) return 1;
    {
      std::ofstream ready(fromUtf8(args[3]), std::ios::binary);
      ready << "held";
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  if (what == "temporary" && args.size() == 4) {
    Result<files::File> made = heldfiles::createTemporaryArchive(fromUtf8(args[2]));
    if (!made) return 1;
    {
      std::ofstream ready(fromUtf8(args[3]), std::ios::binary);
      ready << toUtf8(made->path());
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  if (what == "observe" && args.size() == 3) {
    const std::string text = observed();
    std::ofstream out(fromUtf8(args[2]), std::ios::binary);
    out << text;
    return out ? 0 : 1;
  }
  if (what == "streams") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    std::fputs("err", stderr);
    return 0;
  }
  return 2;
}
