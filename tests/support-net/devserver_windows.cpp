// Under Wine a Windows program can start a Linux ELF program through
// CreateProcessW with a Z:\ path, and it runs natively; its standard output
// is not wired to ours, so the server reports through its info file.
#include <windows.h>

#include "core/format.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "support-net/devserver_process.h"

namespace quastel::test::detail {

namespace {

class WindowsProcess final : public ServerProcess {
 public:
  explicit WindowsProcess(HANDLE h) : h_(h) {}
  ~WindowsProcess() override {
    if (h_) CloseHandle(h_);
  }
  // Wine hands back a handle for a Linux process that is signalled at once
  // and cannot end it, so neither tells anything: the server reports start-up
  // failures in its info file and is ended through its shutdown request (or
  // its own lifetime limit).
  bool exited() override { return false; }
  void waitOrKill(int) override {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Windows command-line quoting, which Wine undoes into the Linux argv.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

Result<std::unique_ptr<ServerProcess>> spawnServer(const std::string& program,
                                                   const std::vector<std::string>& args) {
  std::wstring exe = L"Z:" + widen(program);
  for (wchar_t& c : exe)
    if (c == L'/') c = L'\\';
  std::wstring cmd = quote(exe);
  for (const std::string& a : args) cmd += L" " + quote(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return win32Error(sformat("start %s", program), GetLastError());
  if (pi.hThread) CloseHandle(pi.hThread);
  return std::unique_ptr<ServerProcess>(new WindowsProcess(pi.hProcess));
}

Result<std::string> unixPath(const std::filesystem::path& path) {
  using Fn = char*(CDECL*)(LPCWSTR);
  static Fn toUnix = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (!toUnix) return Error("wine_get_unix_file_name is missing: not running under Wine");
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return pathError("absolute", path, ec);
  char* p = toUnix(abs.c_str());
  if (!p) return pathError("wine_get_unix_file_name", abs, std::make_error_code(std::errc::invalid_argument));
  std::string out(p);
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

int watchablePid() { return 0; }

}  // namespace quastel::test::detail
