#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/win32_error.h"

namespace quastel::processes {

namespace {

// The standard handles of the child's start-up information. Streams of the
// null device share one handle; this process's own streams, and handles that
// are not inheritable, are passed as inheritable copies (one per handle).
// Both last as long as the start.
class StartupStreams {
 public:
  explicit StartupStreams(const ProcessDescription& desc) {
    const Stream* streams[3] = {&desc.in, &desc.out, &desc.err};
    const DWORD own[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    inheritsParents_ = std::all_of(std::begin(streams), std::end(streams), [](const Stream* s) {
      return s->kind == Stream::Kind::Parent;
    });
    if (inheritsParents_) return;
    for (int i = 0; i < 3; ++i) {
      switch (streams[i]->kind) {
        case Stream::Kind::Handle:
          handles_[i] = inheritable(streams[i]->handle);
          break;
        case Stream::Kind::NullDevice:
          if (!nullDevice_) nullDevice_ = openNullDevice();
          handles_[i] = nullDevice_;
          break;
        case Stream::Kind::Parent:
          handles_[i] = inheritable(GetStdHandle(own[i]), true);
          break;
      }
    }
  }
  ~StartupStreams() {
    closeHandle(nullDevice_);
    for (const auto& c : copies_) CloseHandle(c.second);
  }
  StartupStreams(const StartupStreams&) = delete;
  StartupStreams& operator=(const StartupStreams&) = delete;

  // The child takes this process's own streams the way Windows gives them.
  bool inheritsParents() const { return inheritsParents_; }
  HANDLE operator[](int i) const { return handles_[i]; }

 private:
  HANDLE inheritable(HANDLE h, bool alwaysCopy = false) {
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    DWORD flags = 0;
    if (!alwaysCopy && GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT)) return h;
    for (const auto& [original, copy] : copies_)
      if (original == h) return copy;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
      return nullptr;
    copies_.emplace_back(h, copy);
    return copy;
  }

  bool inheritsParents_ = false;
  HANDLE handles_[3] = {};
  HANDLE nullDevice_ = nullptr;
  std::vector<std::pair<HANDLE, HANDLE>> copies_;  // original, copy
};

// A PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the child inherits these handles and
// no others, whatever else of this process is marked inheritable meanwhile.
class HandleList {
 public:
  ~HandleList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

  Status set(const std::vector<HANDLE>& handles) {
    handles_ = handles;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return win32Error("InitializeProcThreadAttributeList", GetLastError());
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return win32Error("UpdateProcThreadAttribute", GetLastError());
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points at them until the start
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

void addOnce(std::vector<HANDLE>& to, HANDLE h) {
  if (h && std::find(to.begin(), to.end(), h) == to.end()) to.push_back(h);
}

}  // namespace

Result<Process> start(const ProcessDescription& desc) {
  std::wstring commandLine = widen(windowsCommandLine(toUtf8(desc.program), desc.args));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (desc.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  StartupStreams streams(desc);
  std::vector<HANDLE> inherit;
  if (!streams.inheritsParents()) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = streams[0];
    si.StartupInfo.hStdOutput = streams[1];
    si.StartupInfo.hStdError = streams[2];
    for (int i = 0; i < 3; ++i) addOnce(inherit, streams[i]);
  }
  for (HANDLE h : desc.inherit) addOnce(inherit, h);

  HandleList handleList;
  if (!inherit.empty()) {
    if (Status set = handleList.set(inherit); !set) return set.takeError();
    si.lpAttributeList = handleList.get();
  }

  PROCESS_INFORMATION pi{};
  const std::wstring dir = desc.dir.native();
  // A child that may take the foreground starts suspended: the permission
  // needs its id, and must be there before it makes its first window.
  DWORD flags = windowsCreationFlags(desc) | EXTENDED_STARTUPINFO_PRESENT |
                (desc.foreground ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(desc.program.c_str(), commandLine.data(), nullptr, nullptr,
                      inherit.empty() ? FALSE : TRUE, flags, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
    return win32Error(sformat("CreateProcess %s", desc.program), GetLastError());
  if (desc.foreground) {
    // Refused when this process may not give the foreground away itself
    // (it is not in front): the child then starts as it would have anyway.
    AllowSetForegroundWindow(pi.dwProcessId);
    if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
      DWORD code = GetLastError();
      TerminateProcess(pi.hProcess, 137);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return win32Error(sformat("ResumeThread %s", desc.program), code);
    }
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  Process p;
  p.handle_ = pi.hProcess;
  p.id_ = pi.hProcess ? pi.dwProcessId : 0;
  return p;
}

Result<Process> Process::attach(unsigned long id) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(id));
  if (!h) return win32Error(sformat("OpenProcess %d", static_cast<int64_t>(id)), GetLastError());
  Process p;
  p.handle_ = h;
  p.id_ = id;
  return p;
}

bool Process::valid() const { return handle_ != nullptr; }

bool Process::exited() { return wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_ || !valid()) return status_;
  const DWORD ms = timeout ? static_cast<DWORD>(std::min<long long>(timeout->count(), INFINITE - 1))
                           : INFINITE;
  if (WaitForSingleObject(handle_, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  status_ = GetExitCodeProcess(handle_, &code) ? static_cast<int>(code) : -1;
  return status_;
}

void Process::kill() {
  if (!valid() || exited()) return;
  TerminateProcess(handle_, 137);
  wait();
}

Status Process::release() {
  if (!handle_) {
    reset();
    return {};
  }
  const BOOL closed = CloseHandle(handle_);
  const DWORD e = GetLastError();
  reset();
  if (!closed) return win32Error("CloseHandle", e);
  return {};
}

NativeHandle openNullDevice() {
  // Inheritable, since children get it through their start-up information.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void closeHandle(NativeHandle handle) {
  if (handle) CloseHandle(handle);
}

}  // namespace quastel::processes
