// What a screen reader sees of the installer window, read the way one reads
// it: through oleacc from another process.
//
//   a11y_probe tree       the client area's children: role, name, value,
//                         state, default action, one line each
//   a11y_probe press      the button's default action
//   a11y_probe watch S    the window's events (focus, name, value, show,
//                         hide, live: a live region changed) for up to S
//                         seconds, or until the window has gone; hooked
//                         before the window exists, so a window started
//                         after the probe is seen from its first event
//
// Lines go to standard output; the exit status is 0 unless the window or
// its object could not be had.
#include <windows.h>
// After windows.h.
#include <oleacc.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

const wchar_t* const title = L"Quastel Installer";
constexpr DWORD liveRegionChanged = 0x8019;  // EVENT_OBJECT_LIVEREGIONCHANGED

std::string utf8(const wchar_t* w) {
  if (!w) return "(none)";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// A text property: its text, or "(none)" with the failure's code.
template <typename Get>
std::string text(Get get) {
  BSTR b = nullptr;
  HRESULT hr = get(&b);
  std::string out = hr == S_OK ? utf8(b) : "(none " + std::to_string(static_cast<long>(hr)) + ")";
  SysFreeString(b);
  return out;
}

VARIANT child(long id) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = id;
  return v;
}

long i4(IAccessible* acc, long id, HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, VARIANT*)) {
  VARIANT out;
  VariantInit(&out);
  if (FAILED((acc->*get)(child(id), &out)) || out.vt != VT_I4) return -1;
  return out.lVal;
}

void describe(IAccessible* acc, long id) {
  VARIANT c = child(id);
  std::printf("child %ld role=%ld name=%s value=%s state=0x%lx action=%s\n", id,
              i4(acc, id, &IAccessible::get_accRole),
              text([&](BSTR* b) { return acc->get_accName(c, b); }).c_str(),
              text([&](BSTR* b) { return acc->get_accValue(c, b); }).c_str(),
              i4(acc, id, &IAccessible::get_accState),
              text([&](BSTR* b) { return acc->get_accDefaultAction(c, b); }).c_str());
}

IAccessible* clientOf(HWND hwnd) {
  IAccessible* acc = nullptr;
  HRESULT hr = AccessibleObjectFromWindow(hwnd, static_cast<DWORD>(OBJID_CLIENT),
                                          __uuidof(IAccessible), reinterpret_cast<void**>(&acc));
  if (FAILED(hr)) {
    std::printf("AccessibleObjectFromWindow failed: 0x%lx\n", static_cast<unsigned long>(hr));
    return nullptr;
  }
  return acc;
}

int tree(HWND hwnd) {
  IAccessible* acc = clientOf(hwnd);
  if (!acc) return 1;
  long count = 0;
  acc->get_accChildCount(&count);
  VARIANT kids[8];
  long got = 0;
  HRESULT hr = AccessibleChildren(acc, 0, count < 8 ? count : 8, kids, &got);
  std::printf("client role=%ld children=%ld listed=%ld hr=0x%lx\n",
              i4(acc, CHILDID_SELF, &IAccessible::get_accRole), count, got,
              static_cast<unsigned long>(hr));
  for (long i = 0; i < got; ++i) {
    if (kids[i].vt == VT_I4) describe(acc, kids[i].lVal);
    else std::printf("child #%ld of type %d\n", i, kids[i].vt);
    VariantClear(&kids[i]);
  }
  VARIANT focus;
  VariantInit(&focus);
  acc->get_accFocus(&focus);
  std::printf("focus %ld\n", focus.vt == VT_I4 ? focus.lVal : -1);
  acc->Release();
  return 0;
}

int press(HWND hwnd) {
  IAccessible* acc = clientOf(hwnd);
  if (!acc) return 1;
  HRESULT hr = acc->accDoDefaultAction(child(3));
  std::printf("press hr=0x%lx\n", static_cast<unsigned long>(hr));
  acc->Release();
  return SUCCEEDED(hr) ? 0 : 1;
}

const char* eventName(DWORD e) {
  switch (e) {
    case EVENT_OBJECT_SHOW: return "show";
    case EVENT_OBJECT_HIDE: return "hide";
    case EVENT_OBJECT_FOCUS: return "focus";
    case EVENT_OBJECT_NAMECHANGE: return "name";
    case EVENT_OBJECT_VALUECHANGE: return "value";
    case liveRegionChanged: return "live";
    default: return nullptr;
  }
}

bool installerWindow(HWND hwnd) {
  wchar_t buf[64] = {};
  return hwnd && GetWindowTextW(hwnd, buf, 64) > 0 && std::wcscmp(buf, title) == 0;
}

HWND watched = nullptr;

void CALLBACK onEvent(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG childId, DWORD,
                      DWORD time) {
  const char* name = eventName(event);
  if (!name || object != OBJID_CLIENT || !installerWindow(hwnd)) return;
  watched = hwnd;
  IAccessible* acc = nullptr;
  VARIANT c;
  VariantInit(&c);
  std::string what = "(unread)", value = "(unread)";
  // A window whose process is going may never answer the message that
  // AccessibleObjectFromEvent sends it: asked first with a time-out, it is
  // left unread then, and the watch goes on to see the window gone.
  const bool answers = SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 10000, nullptr) != 0;
  if (answers && SUCCEEDED(AccessibleObjectFromEvent(hwnd, static_cast<DWORD>(object), childId, &acc, &c)) && acc) {
    what = text([&](BSTR* b) { return acc->get_accName(c, b); });
    value = text([&](BSTR* b) { return acc->get_accValue(c, b); });
    acc->Release();
  }
  std::printf("event %s child=%ld time=%lu name=%s value=%s\n", name, static_cast<long>(childId),
              static_cast<unsigned long>(time), what.c_str(), value.c_str());
  std::fflush(stdout);
}

int watch(double seconds) {
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_SHOW, liveRegionChanged, nullptr,
                                       onEvent, 0, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  if (!hook) {
    std::printf("SetWinEventHook failed: %lu\n", GetLastError());
    return 1;
  }
  std::printf("hooked\n");
  std::fflush(stdout);
  ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  bool seen = false;
  while (GetTickCount64() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    HWND w = FindWindowW(nullptr, title);
    if (w) seen = true;
    if (seen && !w) break;
  }
  UnhookWinEvent(hook);
  std::printf("watch ended%s\n", seen ? "" : " without the window");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string cmd = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (cmd == "watch") {
    rc = watch(argc > 2 ? std::atof(argv[2]) : 30);
  } else {
    HWND hwnd = FindWindowW(nullptr, title);
    if (!hwnd) {
      std::printf("no window\n");
      rc = 1;
    } else if (cmd == "tree") {
      rc = tree(hwnd);
    } else if (cmd == "press") {
      rc = press(hwnd);
    }
  }
  std::fflush(stdout);
  CoUninitialize();
  return rc;
}
