/*
 * Starts a child from a command line built with quote(), then polls, ends and awaits it through
 * its process handle, which the object owns and closes once the destructor's kill() is done.
 */
#include <windows.h>

#include "core/paths.h"
#include "core/win32_error.h"
#include "install/test_child.h"

namespace quastel::test {

namespace {

// Quotes one argument the way CommandLineToArgvW splits it again.
std::wstring quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes escape only before a quote: there a run is doubled and one more added for the
    // quote, so one backslash and a quote become three and the quote. Elsewhere the run stays as
    // it is.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled to keep it from being escaped.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

class WindowsChild : public ChildProcess {
 public:
  explicit WindowsChild(HANDLE process) : process_(process) {}
  ~WindowsChild() override {
    kill();
    CloseHandle(process_);
  }
  bool exited() override { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  void kill() override {
    if (exited()) return;
    TerminateProcess(process_, 137);
    // TerminateProcess returns before the process is gone; the wait makes the end certain.
    WaitForSingleObject(process_, INFINITE);
  }

 private:
  HANDLE process_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) {
  std::wstring line = quote(program.wstring());
  for (const auto& a : args) line += L" " + quote(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer.
  if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return win32Error("CreateProcess " + toUtf8(program), GetLastError());
  CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(new WindowsChild(pi.hProcess));
}

std::filesystem::path siblingExecutable(const std::string& name) {
  auto self = executablePath();
  return self ? self->parent_path() / (name + ".exe") : std::filesystem::path(name + ".exe");
}

}  // namespace quastel::test
