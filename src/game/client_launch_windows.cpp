#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/win32_error.h"
#include "game/client_launch_platform.h"
#include "game/command_line.h"

namespace quastel::detail {

namespace cl = clientlaunchcalls;

namespace {

HANDLE openNullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

cl::FileHandle createClientLog(const fs::path& dir) {
  Result<files::File> log =
      files::createNew(dir, "client-", ".log", {.inheritable = true, .sharedReadWrite = true});
  return log ? log->release() : cl::noFile;
}

void closeFile(cl::FileHandle file) {
  if (file != cl::noFile) CloseHandle(file);
}

Status startClient(const cl::ProcessDescription& desc) {
  std::wstring commandLine = widen(windowsCommandLine(toUtf8(desc.Program), desc.Args));

  // Streams left unset go to the null device.
  HANDLE streams[3] = {desc.Attr.Stdin, desc.Attr.Stdout, desc.Attr.Stderr};
  HANDLE extraNull = nullptr;
  for (HANDLE& h : streams) {
    if (h) continue;
    if (!extraNull) extraNull = openNullDevice();
    h = extraNull;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (desc.Attr.HideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = streams[0];
  si.StartupInfo.hStdOutput = streams[1];
  si.StartupInfo.hStdError = streams[2];

  // The child inherits these handles and no others, whatever else of this
  // process is marked inheritable at the moment.
  std::vector<HANDLE> inherit;
  for (HANDLE h : streams)
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);

  std::vector<unsigned char> attrBuffer;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  auto cleanup = [&] {
    if (attrs) DeleteProcThreadAttributeList(attrs);
    if (extraNull) CloseHandle(extraNull);
  };
  if (!inherit.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuffer.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      const DWORD e = GetLastError();
      cleanup();
      return errorf("failed to start client: %w", win32Error("InitializeProcThreadAttributeList", e));
    }
    attrs = list;
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD e = GetLastError();
      cleanup();
      return errorf("failed to start client: %w", win32Error("UpdateProcThreadAttribute", e));
    }
    si.lpAttributeList = attrs;
  }

  PROCESS_INFORMATION pi{};
  const std::wstring dir = desc.Dir.native();
  const BOOL ok = CreateProcessW(desc.Program.c_str(), commandLine.data(), nullptr, nullptr,
                                 inherit.empty() ? FALSE : TRUE,
                                 desc.Attr.CreationFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                 dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  const DWORD e = GetLastError();
  cleanup();
  if (!ok)
    return errorf("failed to start client: %w",
                  win32Error(sformat("CreateProcess %s", desc.Program), e));
  if (pi.hThread) CloseHandle(pi.hThread);
  if (!pi.hProcess) return Error("process started but process handle is nil");
  if (!CloseHandle(pi.hProcess))
    return errorf("started client but failed to detach (release): %w",
                  win32Error("CloseHandle", GetLastError()));
  return {};
}

}  // namespace quastel::detail
