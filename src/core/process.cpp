/*
 * Holds the parts of process handling that are the same on every platform: the moves of a Process
 * and the building of a Windows command line.
 */
#include "core/process.h"

namespace quastel::processes {

uint32_t windowsCreationFlags(const ProcessDescription& desc) {
  constexpr uint32_t detachedProcess = 0x00000008, createNewProcessGroup = 0x00000200;
  return (desc.detached ? detachedProcess : 0) | (desc.newGroup ? createNewProcessGroup : 0);
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  (void)release();
#ifdef _WIN32
  handle_ = other.handle_;
  other.handle_ = nullptr;
#endif
  id_ = other.id_;
  status_ = other.status_;
  // Emptying the source leaves one owner, so its destructor has nothing left to let go of.
  other.reset();
  return *this;
}

Process::~Process() { (void)release(); }

void Process::reset() {
#ifdef _WIN32
  handle_ = nullptr;
#endif
  id_ = 0;
  status_.reset();
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: one backslash and a quote become three
    // backslashes and a quote, while the one in C:\a stays single.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled, or a trailing backslash would escape the closing quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const std::string& a : args) {
    line.push_back(' ');
    line.append(quoteWindowsArg(a));
  }
  return line;
}

}  // namespace quastel::processes
