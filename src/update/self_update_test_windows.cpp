#include <windows.h>

#include "core/paths.h"
#include "core/win32_error.h"
#include "update/self_update_test_support.h"

namespace quastel::selfupdate::test {

fs::path helperExe() {
  return executablePath()->parent_path() / "quastel_update_test_helper.exe";
}

struct Process::Impl {
  PROCESS_INFORMATION pi{};
  bool started = false;
  int status = -1;
  bool waited = false;
};

namespace {

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& a) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

Process::Process(const fs::path& exe, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  std::wstring cmd = quoteArg(exe.wstring());
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  impl_->started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &si, &impl_->pi);
}

Process::~Process() { wait(); }

bool Process::started() const { return impl_->started; }

int Process::wait() {
  if (!impl_->started || impl_->waited) return impl_->status;
  impl_->waited = true;
  if (WaitForSingleObject(impl_->pi.hProcess, 120000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(impl_->pi.hProcess, &code)) impl_->status = static_cast<int>(code);
  }
  CloseHandle(impl_->pi.hThread);
  CloseHandle(impl_->pi.hProcess);
  return impl_->status;
}

void Process::kill() {
  if (impl_->started && !impl_->waited) TerminateProcess(impl_->pi.hProcess, 9);
}

// A handle with delete access that does not share delete: the file can still
// be opened for reading and writing (and truncated), but no one can rename or
// remove it while the handle is open, as with a scanner looking at the file.
SecondRenameBlocker::SecondRenameBlocker(const fs::path& newFile) {
  HANDLE h = CreateFileW(newFile.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = h;
  active_ = true;
}

SecondRenameBlocker::~SecondRenameBlocker() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace quastel::selfupdate::test
