// The uninstaller's waits for other programs' holds, in Win32 alone (the
// uninstaller has no core library). Virus scanners and the search indexer
// open files for a moment, and a file deleted while one has it open (sharing
// deletion) stays in its folder until it lets go, so the folder is not yet
// empty. Such refusals are waited out, with pauses from 10 ms doubling to
// 1 s, as the bootstrapper's file layer waits them out.
#pragma once

#include <windows.h>

namespace quastel::uninstall {

// How long one removal waits for a hold to end.
inline constexpr DWORD removalWaitMs = 10000;

// The refusals another program's hold can cause: a sharing or lock
// violation, access denied (a file whose deletion is pending), a folder not
// yet empty.
inline bool heldUp(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED || code == ERROR_DIR_NOT_EMPTY;
}
inline bool sharingViolation(DWORD code) { return code == ERROR_SHARING_VIOLATION; }

// Runs `op` (true when done; GetLastError() says why not) until it is done,
// is refused for a reason `passing` does not name, or `limitMs` have passed.
// On false, GetLastError() is the last refusal's code.
template <class Op>
bool waitingOut(const Op& op, DWORD limitMs, bool (*passing)(DWORD) = heldUp) {
  const ULONGLONG deadline = GetTickCount64() + limitMs;
  for (DWORD pause = 10;; pause = pause < 500 ? pause * 2 : 1000) {
    if (op()) return true;
    const DWORD code = GetLastError();
    const ULONGLONG now = GetTickCount64();
    if (!passing(code) || now >= deadline) {
      SetLastError(code);
      return false;
    }
    Sleep(static_cast<DWORD>(pause < deadline - now ? pause : deadline - now));
  }
}

// CreateFileW, waiting out the refusals `passing` names for `limitMs`.
inline HANDLE openWaiting(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa,
                          DWORD flags, DWORD limitMs, bool (*passing)(DWORD) = sharingViolation) {
  HANDLE h = INVALID_HANDLE_VALUE;
  waitingOut(
      [&] {
        h = CreateFileW(path, access, share, sa, OPEN_EXISTING, flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      limitMs, passing);
  return h;
}

}  // namespace quastel::uninstall
