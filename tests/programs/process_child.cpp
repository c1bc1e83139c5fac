// A child for the process tests: does one thing its arguments ask and ends.
//   process_child exit N              ends with status N
//   process_child sleep MS            sleeps, then ends with 0
//   process_child args FILE ARG...    writes each ARG and a line break to FILE
//   process_child probe FILE H...     writes per handle value H the size of
//                                     the file it is open on here, or "-",
//                                     separated by blanks
//   process_child streams             copies standard input to standard output
//                                     and writes "err" to standard error
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/args.h"
#include "core/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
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
  if (what == "streams") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    std::fputs("err", stderr);
    return 0;
  }
  return 2;
}
