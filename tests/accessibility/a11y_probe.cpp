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
//                         after the probe is seen from its first event; a
//                         read that takes over 5 s is told ("stuck in ...")
//
// Lines go to standard output; the exit status is 0 unless the window or
// its object could not be had.
#include <windows.h>
// After windows.h.
#include <oleacc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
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

// An event as the hook got it, read later by the watch.
struct Event {
  const char* name;
  HWND hwnd;
  LONG object, child;
  DWORD time;
};

// The hook only queues: reading an object is a call into the window's
// process, and COM's wait for its answer dispatches the next events to the
// hook. Read there, each event's reading would nest inside the one before,
// the whole window's life could pass inside the first event's reading (so
// the watch never got to see the window, nor to see it gone), and names
// would be read last-first. The watch reads them one at a time, in order,
// as a screen reader does.
std::deque<Event> pending;

void CALLBACK onEvent(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG childId, DWORD,
                      DWORD time) {
  const char* name = eventName(event);
  if (name && object == OBJID_CLIENT && installerWindow(hwnd))
    pending.push_back({name, hwnd, object, childId, time});
}

// What the watch is doing, for the watchdog thread: a call that does not
// come back is named in the output instead of leaving a silent probe.
std::atomic<const char*> doing{nullptr};
std::atomic<ULONGLONG> since{0};

void step(const char* what) {
  since = GetTickCount64();
  doing = what;
}

DWORD WINAPI watchdog(void*) {
  const char* told = nullptr;
  for (;;) {
    Sleep(1000);
    const char* now = doing;
    ULONGLONG took = GetTickCount64() - since;
    if (now && now != told && took > 5000) {
      std::printf("stuck in %s for %llu ms\n", now, static_cast<unsigned long long>(took));
      std::fflush(stdout);
      told = now;
    }
  }
}

void report(const Event& e) {
  std::string what = "(unread)", value = "(unread)";
  // A window that has gone is not asked. One that does not answer (hung)
  // would hold the message AccessibleObjectFromEvent sends it, which has no
  // time-out: it is asked first with one, and left unread then.
  step("SendMessageTimeout");
  if (IsWindow(e.hwnd) &&
      SendMessageTimeoutW(e.hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 10000, nullptr) != 0) {
    IAccessible* acc = nullptr;
    VARIANT c;
    VariantInit(&c);
    step("AccessibleObjectFromEvent");
    if (SUCCEEDED(AccessibleObjectFromEvent(e.hwnd, static_cast<DWORD>(e.object), e.child, &acc, &c)) &&
        acc) {
      step("get_accName");
      what = text([&](BSTR* b) { return acc->get_accName(c, b); });
      step("get_accValue");
      value = text([&](BSTR* b) { return acc->get_accValue(c, b); });
      step("Release");
      acc->Release();
    }
  }
  step(nullptr);
  std::printf("event %s child=%ld time=%lu name=%s value=%s\n", e.name, static_cast<long>(e.child),
              static_cast<unsigned long>(e.time), what.c_str(), value.c_str());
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
  CloseHandle(CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr));
  ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  // Seen once found or once an event of it came: a window that lives only
  // while its first events are read is seen too.
  bool seen = false;
  while (GetTickCount64() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    while (!pending.empty()) {
      Event e = pending.front();
      pending.pop_front();
      seen = true;
      report(e);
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
