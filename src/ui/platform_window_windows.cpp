#include "ui/platform_window.h"

#include <windows.h>
// After windows.h.
#include <dwmapi.h>
#include <oleacc.h>
#include <shobjidl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include "core/win32_error.h"
#include "ui/app.h"
#include "ui/app_impl.h"

namespace quastel::ui {

namespace {

// The client area's children, simple elements known by their child id.
enum : LONG { childStatus = 1, childBar = 2, childButton = 3, childCount = 3 };

// The status text is a live region: a screen reader speaks its changes
// wherever the reader is, politely after what it is saying, a failure at
// once. mingw's headers know neither the property nor the event.
constexpr GUID liveSettingProperty = {
    0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
enum : LONG { livePolite = 1, liveAssertive = 2 };
constexpr DWORD liveRegionChanged = 0x8019;  // EVENT_OBJECT_LIVEREGIONCHANGED

// At most one value-change event per this many milliseconds: a download
// reports thousands of times a second, a screen reader wants a few.
constexpr ULONGLONG valueEventPause = 250;
constexpr UINT_PTR valueTimer = 1;

// DWMWA_USE_IMMERSIVE_DARK_MODE: 20 since Windows 10 20H1, 19 before.
constexpr DWORD darkModeAttribute = 20;
constexpr DWORD darkModeAttributeBefore20H1 = 19;

class WindowsPlatform;

bool isChild(const VARIANT& v) {
  return v.vt == VT_I4 && v.lVal >= childStatus && v.lVal <= childCount;
}
bool isSelf(const VARIANT& v) { return v.vt == VT_I4 && v.lVal == CHILDID_SELF; }

HRESULT putText(BSTR* out, std::string_view text) {
  std::wstring w = widen(text);
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The window's client area for screen readers. Every call arrives on the
// UI thread (WM_GETOBJECT hands out this object from there, and the
// apartment the UI thread made runs calls from other processes through its
// messages), so it reads the widgets directly. What the client area itself
// answers as a window part (its parent, name, place) is the system's
// standard object's answer.
class ClientAccessible final : public IAccessible {
 public:
  ClientAccessible(WindowsPlatform* owner, IAccessible* standard)
      : owner_(owner), standard_(standard) {}
  // The window is going: calls from then on fail.
  void disconnect() {
    owner_ = nullptr;
    if (standard_) standard_->Release();
    standard_ = nullptr;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(IAccessible)) {
      *out = static_cast<IAccessible*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) {
      disconnect();
      delete this;
    }
    return static_cast<ULONG>(n);
  }

  // IDispatch: not offered (clients call IAccessible directly).
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

  // IAccessible
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** out) override {
    if (!standard_) return E_FAIL;
    return standard_->get_accParent(out);
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(long* n) override {
    if (!owner_) return E_FAIL;
    *n = childCount;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
    *out = nullptr;
    return isChild(child) ? S_FALSE : E_INVALIDARG;  // simple elements
  }
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* out) override {
    *out = nullptr;
    if (isSelf(child) && standard_) return standard_->get_accDescription(child, out);
    return isChild(child) ? DISP_E_MEMBERNOTFOUND : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* out) override;
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* out) override;
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* out) override {
    *out = nullptr;
    return isSelf(child) || isChild(child) ? DISP_E_MEMBERNOTFOUND : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, long* topic) override {
    *file = nullptr;
    *topic = 0;
    return DISP_E_MEMBERNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* out) override {
    *out = nullptr;
    if (isSelf(child) && standard_) return standard_->get_accKeyboardShortcut(child, out);
    return isChild(child) ? DISP_E_MEMBERNOTFOUND : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* out) override;
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* out) override {
    VariantInit(out);
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* out) override {
    *out = nullptr;
    if (child.vt == VT_I4 && child.lVal == childButton) return putText(out, "Press");
    if (isSelf(child) && standard_) return standard_->get_accDefaultAction(child, out);
    return isChild(child) ? DISP_E_MEMBERNOTFOUND : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override;
  HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT child) override;
  HRESULT STDMETHODCALLTYPE accNavigate(long dir, VARIANT start, VARIANT* out) override;
  HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* out) override;
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override;
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

 private:
  ~ClientAccessible() = default;
  LONG refs_ = 1;
  WindowsPlatform* owner_;
  IAccessible* standard_;
};

class WindowsPlatform final : public PlatformWindow {
 public:
  WindowsPlatform(HWND hwnd, Window& window, Application& app)
      : hwnd_(hwnd), window_(window), app_(app) {
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarButtonCreated");
    theOne = this;
    glfwProc_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&windowProc)));
    followVariant();
  }

  ~WindowsPlatform() override {
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(glfwProc_));
    theOne = nullptr;
    if (accessible_) {
      accessible_->disconnect();
      accessible_->Release();
    }
    if (props_) {
      MSAAPROPID id = liveSettingProperty;
      props_->ClearHwndProps(hwnd_, OBJID_CLIENT, childStatus, &id, 1);
      props_->Release();
    }
    if (taskbar_) taskbar_->Release();
    if (comReady_) CoUninitialize();
  }

  void update() override;
  bool placesOnScaleChange() const override { return true; }

  HWND hwnd() const { return hwnd_; }
  Window& window() { return window_; }
  float scale() const { return app_.impl().scale; }
  // The widget's rectangle on the screen, in pixels.
  RECT screenRect(const Widget& w, Vec2 size) const {
    Vec2 p = w.drawnPosition();
    float k = scale();
    POINT tl{static_cast<LONG>(std::lround(p.x * k)), static_cast<LONG>(std::lround(p.y * k))};
    ClientToScreen(hwnd_, &tl);
    return {tl.x, tl.y, tl.x + static_cast<LONG>(std::lround(size.x * k)),
            tl.y + static_cast<LONG>(std::lround(size.y * k))};
  }
  RECT childRect(LONG child) const {
    const AccessibleParts& p = window_.accessibleParts();
    if (child == childStatus && p.status) return screenRect(*p.status, p.status->size());
    if (child == childBar && p.barTrack) return screenRect(*p.barTrack, p.barTrack->size());
    if (child == childButton && p.button) return screenRect(*p.button, p.button->size());
    return {};
  }
  bool childShown(LONG child) const {
    const AccessibleParts& p = window_.accessibleParts();
    if (child == childStatus) return p.status && p.status->visible();
    if (child == childBar) return p.bar && p.bar->visible();
    if (child == childButton) return p.button && p.button->visible();
    return false;
  }
  bool buttonFocused() const {
    return window_.hasKeyboard() && window_.focus() && childShown(childButton);
  }

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  std::optional<LRESULT> handle(UINT msg, WPARAM wp, LPARAM lp);
  bool ensureCom();
  void followVariant();
  void notify(DWORD event, LONG child) { NotifyWinEvent(event, hwnd_, OBJID_CLIENT, child); }
  void markLiveRegion();
  void updateValue();
  void updateTaskbar();

  static WindowsPlatform* theOne;
  HWND hwnd_;
  Window& window_;
  Application& app_;
  WNDPROC glfwProc_ = nullptr;
  UINT taskbarCreated_ = 0;
  bool comReady_ = false, comFailed_ = false;
  ClientAccessible* accessible_ = nullptr;
  IAccPropServices* props_ = nullptr;
  LONG liveSetting_ = 0;  // as the status was last marked
  // What the system was last told.
  std::string status_, button_;
  bool barShown_ = false, focused_ = false;
  std::optional<int> percent_;
  ULONGLONG lastValueEvent_ = 0;
  bool valueTimerSet_ = false;
  ITaskbarList3* taskbar_ = nullptr;
  bool taskbarTried_ = false;
  int taskbarFlags_ = -1, taskbarPercent_ = -1;
};

WindowsPlatform* WindowsPlatform::theOne = nullptr;

// The bar's value: the percentage while a fraction is shown.
std::optional<int> percentOf(const ProgressState& p) {
  if (p.kind != ProgressState::fraction && p.kind != ProgressState::failed) return std::nullopt;
  return static_cast<int>(std::floor(std::clamp(p.value, 0.0f, 1.0f) * 100));
}

bool WindowsPlatform::ensureCom() {
  if (!comReady_ && !comFailed_) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    comReady_ = SUCCEEDED(hr);
    comFailed_ = !comReady_;
  }
  return comReady_;
}

void WindowsPlatform::followVariant() {
  BOOL dark = app_.variant() == variantDark;
  if (FAILED(DwmSetWindowAttribute(hwnd_, darkModeAttribute, &dark, sizeof dark)))
    DwmSetWindowAttribute(hwnd_, darkModeAttributeBefore20H1, &dark, sizeof dark);
}

// Marks the status as polite, or assertive while it tells a failure (the
// bar is in its error state then). The mark lives in oleacc, which answers
// screen readers with it; it is made once a screen reader has asked for the
// window (oleacc is loaded then).
void WindowsPlatform::markLiveRegion() {
  if (!props_) return;
  const LONG wanted = window_.progress().kind == ProgressState::failed ? liveAssertive : livePolite;
  if (wanted == liveSetting_) return;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = wanted;
  if (SUCCEEDED(props_->SetHwndProp(hwnd_, OBJID_CLIENT, childStatus, liveSettingProperty, v)))
    liveSetting_ = wanted;
}

void WindowsPlatform::update() {
  const AccessibleParts& p = window_.accessibleParts();
  if (p.status && p.status->text() != status_) {
    status_ = p.status->text();
    markLiveRegion();
    notify(EVENT_OBJECT_NAMECHANGE, childStatus);
    notify(liveRegionChanged, childStatus);
  }
  if (p.button && p.button->text() != button_) {
    button_ = p.button->text();
    notify(EVENT_OBJECT_NAMECHANGE, childButton);
  }
  bool barShown = childShown(childBar);
  if (barShown != barShown_) {
    barShown_ = barShown;
    notify(barShown ? EVENT_OBJECT_SHOW : EVENT_OBJECT_HIDE, childBar);
  }
  updateValue();
  bool focused = buttonFocused();
  if (focused && !focused_) notify(EVENT_OBJECT_FOCUS, childButton);
  focused_ = focused;
  updateTaskbar();
}

void WindowsPlatform::updateValue() {
  std::optional<int> percent = percentOf(window_.progress());
  if (percent == percent_) return;
  ULONGLONG now = GetTickCount64();
  if (lastValueEvent_ != 0 && now - lastValueEvent_ < valueEventPause) {
    // Told at the end of the pause, whatever the value is then (a timer
    // that comes a tick early sets itself again).
    if (!valueTimerSet_)
      valueTimerSet_ = SetTimer(hwnd_, valueTimer,
                                static_cast<UINT>(valueEventPause - (now - lastValueEvent_)),
                                nullptr) != 0;
    return;
  }
  if (valueTimerSet_) {
    KillTimer(hwnd_, valueTimer);
    valueTimerSet_ = false;
  }
  percent_ = percent;
  lastValueEvent_ = now;
  notify(EVENT_OBJECT_VALUECHANGE, childBar);
}

void WindowsPlatform::updateTaskbar() {
  if (!taskbarTried_) {
    // After the first frame, not before it: the shell's object takes a
    // moment to make.
    taskbarTried_ = true;
    if (ensureCom() && SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr,
                                                  CLSCTX_INPROC_SERVER, __uuidof(ITaskbarList3),
                                                  reinterpret_cast<void**>(&taskbar_)))) {
      if (FAILED(taskbar_->HrInit())) {
        taskbar_->Release();
        taskbar_ = nullptr;
      }
    }
  }
  if (!taskbar_) return;
  const ProgressState& p = window_.progress();
  TBPFLAG flags = TBPF_NOPROGRESS;
  if (p.kind == ProgressState::busy) flags = TBPF_INDETERMINATE;
  if (p.kind == ProgressState::fraction) flags = TBPF_NORMAL;
  if (p.kind == ProgressState::failed) flags = TBPF_ERROR;
  if (static_cast<int>(flags) != taskbarFlags_) {
    taskbar_->SetProgressState(hwnd_, flags);
    taskbarFlags_ = static_cast<int>(flags);
    taskbarPercent_ = -1;
  }
  std::optional<int> percent = percentOf(p);
  if (percent && *percent != taskbarPercent_) {
    taskbar_->SetProgressValue(hwnd_, static_cast<ULONGLONG>(*percent), 100);
    taskbarPercent_ = *percent;
  }
}

std::optional<LRESULT> WindowsPlatform::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_GETOBJECT:
      if (static_cast<LONG>(static_cast<DWORD>(lp)) == OBJID_CLIENT) {
        if (!accessible_) {
          // oleacc is loaded here, at the first screen reader's question.
          if (!ensureCom()) break;
          IAccessible* standard = nullptr;
          if (FAILED(CreateStdAccessibleObject(hwnd_, OBJID_CLIENT, __uuidof(IAccessible),
                                               reinterpret_cast<void**>(&standard))))
            standard = nullptr;
          accessible_ = new ClientAccessible(this, standard);
          if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IAccPropServices, reinterpret_cast<void**>(&props_))))
            props_ = nullptr;
          markLiveRegion();
        }
        return LresultFromObject(__uuidof(IAccessible), wp, accessible_);
      }
      break;
    case WM_TIMER:
      if (wp == valueTimer) {
        KillTimer(hwnd_, valueTimer);
        valueTimerSet_ = false;
        updateValue();
        return 0;
      }
      break;
    case WM_GETDPISCALEDSIZE: {
      // The size for the new scale: the content's units at the new DPI.
      // (GLFW would keep the content's pixels.)
      UINT dpi = static_cast<UINT>(wp);
      Vec2 units = window_.contentSize();
      RECT r{0, 0, static_cast<LONG>(std::lround(units.x * static_cast<float>(dpi) / 96)),
             static_cast<LONG>(std::lround(units.y * static_cast<float>(dpi) / 96))};
      auto style = static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_STYLE));
      auto exStyle = static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_EXSTYLE));
      if (!AdjustWindowRectExForDpi(&r, style, FALSE, exStyle, dpi)) break;
      auto* size = reinterpret_cast<SIZE*>(lp);
      size->cx = r.right - r.left;
      size->cy = r.bottom - r.top;
      return TRUE;
    }
    case WM_DPICHANGED: {
      // Where Windows suggests: under the pointer while the user drags the
      // window from one monitor to another. GLFW then tells the new scale.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      break;
    }
    default:
      if (msg == taskbarCreated_ && taskbar_) {
        // The shell made (or made again) the button: tell it everything.
        taskbarFlags_ = taskbarPercent_ = -1;
        updateTaskbar();
      }
      break;
  }
  return std::nullopt;
}

LRESULT CALLBACK WindowsPlatform::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  WindowsPlatform* self = theOne;
  if (!self || self->hwnd_ != hwnd) return DefWindowProcW(hwnd, msg, wp, lp);
  if (std::optional<LRESULT> r = self->handle(msg, wp, lp)) return *r;
  return CallWindowProcW(self->glfwProc_, hwnd, msg, wp, lp);
}

// --- ClientAccessible -------------------------------------------------------

HRESULT ClientAccessible::get_accName(VARIANT child, BSTR* out) {
  *out = nullptr;
  if (!owner_) return E_FAIL;
  if (isSelf(child)) return standard_ ? standard_->get_accName(child, out) : S_FALSE;
  if (!isChild(child)) return E_INVALIDARG;
  const AccessibleParts& p = owner_->window().accessibleParts();
  switch (child.lVal) {
    case childStatus:
      return putText(out, p.status ? p.status->text() : "");
    case childBar:
      return putText(out, "Progress");
    default:
      return putText(out, p.button ? p.button->text() : "");
  }
}

HRESULT ClientAccessible::get_accValue(VARIANT child, BSTR* out) {
  *out = nullptr;
  if (!owner_) return E_FAIL;
  if (isSelf(child)) return DISP_E_MEMBERNOTFOUND;
  if (!isChild(child)) return E_INVALIDARG;
  if (child.lVal != childBar) return DISP_E_MEMBERNOTFOUND;
  std::optional<int> percent = percentOf(owner_->window().progress());
  // While the block slides nothing is measured: the bar has no value.
  if (!percent) return DISP_E_MEMBERNOTFOUND;
  return putText(out, std::to_string(*percent) + "%");
}

HRESULT ClientAccessible::get_accRole(VARIANT child, VARIANT* out) {
  VariantInit(out);
  if (!owner_) return E_FAIL;
  if (isSelf(child)) {
    out->vt = VT_I4;
    out->lVal = ROLE_SYSTEM_CLIENT;
    return S_OK;
  }
  if (!isChild(child)) return E_INVALIDARG;
  out->vt = VT_I4;
  out->lVal = child.lVal == childStatus ? ROLE_SYSTEM_STATICTEXT
              : child.lVal == childBar  ? ROLE_SYSTEM_PROGRESSBAR
                                        : ROLE_SYSTEM_PUSHBUTTON;
  return S_OK;
}

HRESULT ClientAccessible::get_accState(VARIANT child, VARIANT* out) {
  VariantInit(out);
  if (!owner_) return E_FAIL;
  if (isSelf(child)) return standard_ ? standard_->get_accState(child, out) : S_FALSE;
  if (!isChild(child)) return E_INVALIDARG;
  long state = owner_->childShown(child.lVal) ? 0 : STATE_SYSTEM_INVISIBLE;
  if (child.lVal == childButton) {
    state |= STATE_SYSTEM_FOCUSABLE | STATE_SYSTEM_DEFAULT;
    if (owner_->buttonFocused()) state |= STATE_SYSTEM_FOCUSED;
  } else {
    state |= STATE_SYSTEM_READONLY;
  }
  out->vt = VT_I4;
  out->lVal = state;
  return S_OK;
}

// The button while it has the keyboard's focus; the client area itself
// while the window has the keyboard and the button does not; nothing while
// another window has it.
HRESULT ClientAccessible::get_accFocus(VARIANT* out) {
  VariantInit(out);
  if (!owner_) return E_FAIL;
  if (!owner_->window().hasKeyboard()) return S_FALSE;
  out->vt = VT_I4;
  out->lVal = owner_->buttonFocused() ? LONG{childButton} : LONG{CHILDID_SELF};
  return S_OK;
}

HRESULT ClientAccessible::accSelect(long flags, VARIANT child) {
  if (!owner_) return E_FAIL;
  if (isSelf(child) && standard_) return standard_->accSelect(flags, child);
  if (!isChild(child)) return E_INVALIDARG;
  // The button is the window's only place for the keyboard: it has the
  // focus whenever the window has.
  if (child.lVal == childButton && flags == SELFLAG_TAKEFOCUS) {
    SetForegroundWindow(owner_->hwnd());
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT ClientAccessible::accLocation(long* x, long* y, long* w, long* h, VARIANT child) {
  *x = *y = *w = *h = 0;
  if (!owner_) return E_FAIL;
  if (isSelf(child)) return standard_ ? standard_->accLocation(x, y, w, h, child) : E_FAIL;
  if (!isChild(child)) return E_INVALIDARG;
  RECT r = owner_->childRect(child.lVal);
  *x = r.left;
  *y = r.top;
  *w = r.right - r.left;
  *h = r.bottom - r.top;
  return S_OK;
}

HRESULT ClientAccessible::accNavigate(long dir, VARIANT start, VARIANT* out) {
  VariantInit(out);
  if (!owner_) return E_FAIL;
  LONG to = 0;
  if (isSelf(start)) {
    if (dir == NAVDIR_FIRSTCHILD) to = childStatus;
    else if (dir == NAVDIR_LASTCHILD) to = childCount;
    else return standard_ ? standard_->accNavigate(dir, start, out) : S_FALSE;
  } else if (isChild(start)) {
    if (dir == NAVDIR_NEXT || dir == NAVDIR_DOWN) to = start.lVal + 1;
    else if (dir == NAVDIR_PREVIOUS || dir == NAVDIR_UP) to = start.lVal - 1;
  } else {
    return E_INVALIDARG;
  }
  if (to < childStatus || to > childCount) return S_FALSE;
  out->vt = VT_I4;
  out->lVal = to;
  return S_OK;
}

HRESULT ClientAccessible::accHitTest(long x, long y, VARIANT* out) {
  VariantInit(out);
  if (!owner_) return E_FAIL;
  POINT pt{x, y};
  for (LONG c = childStatus; c <= childCount; ++c) {
    RECT r = owner_->childRect(c);
    if (owner_->childShown(c) && PtInRect(&r, pt)) {
      out->vt = VT_I4;
      out->lVal = c;
      return S_OK;
    }
  }
  RECT client;
  GetClientRect(owner_->hwnd(), &client);
  ScreenToClient(owner_->hwnd(), &pt);
  if (!PtInRect(&client, pt)) return S_FALSE;
  out->vt = VT_I4;
  out->lVal = CHILDID_SELF;
  return S_OK;
}

HRESULT ClientAccessible::accDoDefaultAction(VARIANT child) {
  if (!owner_) return E_FAIL;
  if (isSelf(child) && standard_) return standard_->accDoDefaultAction(child);
  if (!isChild(child)) return E_INVALIDARG;
  if (child.lVal != childButton) return DISP_E_MEMBERNOTFOUND;
  const AccessibleParts& p = owner_->window().accessibleParts();
  if (!p.button) return DISP_E_MEMBERNOTFOUND;
  // As a click: the action runs on the loop's next turn, after this call
  // has answered.
  owner_->window().press(p.button);
  return S_OK;
}

}  // namespace

std::unique_ptr<PlatformWindow> PlatformWindow::attach(GLFWwindow* glfw, Window& window,
                                                       Application& app) {
  HWND hwnd = glfwGetWin32Window(glfw);
  if (!hwnd) return std::make_unique<PlatformWindow>();
  return std::make_unique<WindowsPlatform>(hwnd, window, app);
}

}  // namespace quastel::ui
