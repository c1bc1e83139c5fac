#include "ui/app.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>

#include <chrono>
#include <cmath>
#include <future>

#include "ui/app_impl.h"
#include "ui/draw_context.h"
#include "ui/image_pixels.h"
#include "ui/present.h"

namespace quastel::ui {

namespace {

Application* theApplication = nullptr;

// The content sits this many paddings in from the window's edges.
constexpr float contentInsetPaddings = 2;

Application::Impl* implOf(GLFWwindow* w) {
  return static_cast<Application::Impl*>(glfwGetWindowUserPointer(w));
}

void onInput(GLFWwindow* w) {
  Application::Impl* impl = implOf(w);
  impl->dirty = true;
  impl->framesPending = 2;
  impl->windowStateChanged = true;
}

// The window system asks for the whole window again (an expose, a new size).
void onExposed(GLFWwindow* w) {
  Application::Impl* impl = implOf(w);
  impl->exposed = true;
  impl->dirty = true;
  impl->windowStateChanged = true;
}

std::string glfwErrorText(std::string_view context) {
  const char* why = nullptr;
  glfwGetError(&why);
  std::string text = why && *why ? why : "unknown error";
  // System messages that GLFW passes on end in blanks and line breaks.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return std::string(context) + ": " + text;
}

}  // namespace

ImVec2 DrawContext::px(Vec2 u) const {
  return {std::round(u.x * scale), std::round(u.y * scale)};
}

ImU32 toImU32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

ImU32 DrawContext::color(std::string_view name) const { return toImU32(app->color(name)); }

void Application::Impl::waitIdle() {
  {
    std::lock_guard lock(queueMutex);
    if (!queue.empty()) return;
    idle = true;
  }
  glfwWaitEvents();
  std::lock_guard lock(queueMutex);
  idle = false;
}

bool Application::Impl::runPosted() {
  bool ran = false;
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lock(queueMutex);
      if (queue.empty()) break;
      f = std::move(queue.front());
      queue.pop_front();
    }
    f();
    ran = true;
  }
  return ran;
}

Application::Application() : impl_(std::make_unique<Impl>()), theme_(builtinTheme(variantDark)) {}

Application::~Application() {
  if (theApplication == this) theApplication = nullptr;
  impl_->platform.reset();
  impl_->presenter.reset();  // before the display it draws on closes
  if (impl_->glfwReady) glfwTerminate();
}

std::unique_ptr<Application> Application::create() {
  std::unique_ptr<Application> app(new Application());
  app->impl_->glfwReady = glfwInit() == GLFW_TRUE;
  if (!app->impl_->glfwReady)
    app->impl_->glfwFailure = glfwErrorText("failed to start the window system");
  theApplication = app.get();
  return app;
}

Application* Application::current() { return theApplication; }

void Application::setTheme(std::shared_ptr<const Theme> theme) {
  theme_ = std::move(theme);
  markDirty();
}

void Application::setVariant(ThemeVariant v) {
  variant_ = v;
  markDirty();
}

void Application::post(std::function<void()> f) {
  bool first, wake;
  {
    std::lock_guard lock(impl_->queueMutex);
    first = impl_->queue.empty();
    impl_->queue.push_back(std::move(f));
    // Only a loop asleep for want of anything to do is woken; one that waits
    // for its next frame runs the queue when the frame is due. A download's
    // thousands of reports a second so cost the window system an event or
    // two a frame, not one each.
    wake = impl_->idle;
    impl_->idle = false;
  }
  if (first) impl_->queued.notify_one();
  if (wake && impl_->glfwReady) glfwPostEmptyEvent();
}

void Application::quit() {
  {
    // Under the queue's lock, so the loop without a window cannot miss it
    // between its test and its wait.
    std::lock_guard lock(impl_->queueMutex);
    impl_->quit = true;
  }
  impl_->queued.notify_one();
  if (impl_->glfwReady) glfwPostEmptyEvent();
}

void Application::markDirty() { impl_->dirty = true; }

std::shared_ptr<Window> Application::newWindow(std::string title) {
  return std::shared_ptr<Window>(new Window(*this, std::move(title)));
}

// ---------------------------------------------------------------------------

struct Window::Impl {
  bool iconSet = false;
};

Window::Window(Application& app, std::string title)
    : app_(app), title_(std::move(title)), impl_(std::make_unique<Impl>()) {}

Window::~Window() = default;

void Window::setContent(WidgetPtr content) {
  content_ = std::move(content);
  app_.markDirty();
}

void Window::resize(Vec2 size) {
  size_ = size;
  Application::Impl& a = app_.impl();
  if (a.window)
    glfwSetWindowSize(a.window, static_cast<int>(std::lround(size.x * a.scale)),
                      static_cast<int>(std::lround(size.y * a.scale)));
  app_.markDirty();
}

void Window::setFixedSize(bool fixed) {
  fixed_ = fixed;
  if (GLFWwindow* w = app_.impl().window)
    glfwSetWindowAttrib(w, GLFW_RESIZABLE, fixed ? GLFW_FALSE : GLFW_TRUE);
}

namespace {

// The monitor that holds most of the window, else the primary one.
GLFWmonitor* monitorOf(GLFWwindow* w) {
  int wx = 0, wy = 0, ww = 0, wh = 0;
  glfwGetWindowPos(w, &wx, &wy);
  glfwGetWindowSize(w, &ww, &wh);
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  GLFWmonitor* best = glfwGetPrimaryMonitor();
  long bestArea = 0;
  for (int i = 0; i < count; ++i) {
    int mx = 0, my = 0, mw = 0, mh = 0;
    glfwGetMonitorWorkarea(monitors[i], &mx, &my, &mw, &mh);
    long ox = std::max(0, std::min(wx + ww, mx + mw) - std::max(wx, mx));
    long oy = std::max(0, std::min(wy + wh, my + mh) - std::max(wy, my));
    if (ox * oy > bestArea) {
      bestArea = ox * oy;
      best = monitors[i];
    }
  }
  return best;
}

}  // namespace

void Window::centerOnScreen() {
  centred_ = true;
  Application::Impl& a = app_.impl();
  if (!a.window) return;  // done when the window is made
  GLFWmonitor* monitor = monitorOf(a.window);
  if (!monitor) return;
  int mx = 0, my = 0, mw = 0, mh = 0, ww = 0, wh = 0;
  glfwGetMonitorWorkarea(monitor, &mx, &my, &mw, &mh);
  glfwGetWindowSize(a.window, &ww, &wh);
  glfwSetWindowPos(a.window, mx + (mw - ww) / 2, my + (mh - wh) / 2);
}

void Window::onShown(std::function<void(const std::string&)> handler) {
  shownHandler_ = std::move(handler);
}

void Window::onNoWindow(std::function<void(const Error&)> handler) {
  noWindowHandler_ = std::move(handler);
}

void Window::setIcon(Resource png) { icon_ = std::move(png); }

void Window::layoutContent(Vec2 area) {
  if (!content_) return;
  float inset = contentInsetPaddings * app_.themeSize("padding");
  content_->move({inset, inset});
  content_->resize({area.x - 2 * inset, area.y - 2 * inset});
}

void Window::setFocus(std::shared_ptr<Button> button) {
  focus_ = std::move(button);
  app_.markDirty();
}

void Window::setEscapeAction(std::function<void()> action) { escape_ = std::move(action); }

bool Window::hasKeyboard() const { return app_.impl_->keyboard; }

void Window::press(const std::shared_ptr<Button>& button) {
  app_.post([button] { button->tap(); });
}

void Window::setProgress(ProgressState progress) {
  if (progress == progress_) return;
  progress_ = progress;
  app_.markDirty();
}

// Enter presses the focus button at once; Space, as on a Windows button,
// holds it down and presses it when let go; Escape runs the escape action.
void Window::onKey(int key, int action) {
  Application::Impl& a = app_.impl();
  if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) {
    if (action == GLFW_PRESS && focus_) press(focus_);
  } else if (key == GLFW_KEY_SPACE && focus_) {
    if (action == GLFW_PRESS) {
      a.spaceHeld = true;
      focus_->setKeyHeld(true);
    } else if (action == GLFW_RELEASE && a.spaceHeld) {
      a.spaceHeld = false;
      focus_->setKeyHeld(false);
      press(focus_);
    }
  } else if (key == GLFW_KEY_ESCAPE && action == GLFW_PRESS && escape_) {
    app_.post(escape_);
  }
}

void Window::close() {
  Application::Impl& a = app_.impl();
  if (a.window) glfwHideWindow(a.window);
  app_.quit();
}

namespace {

void loadFont(Application& app) {
  Application::Impl& a = app.impl();
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  Resource font = app.theme().Font(TextStyle::regular);
  a.fontPx = std::round(app.themeSize("text") * a.scale);
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.OversampleH = 2;
  cfg.PixelSnapH = true;
  a.font = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(font.bytes.data()),
                                          static_cast<int>(font.bytes.size()), a.fontPx, &cfg);
  if (!a.font) a.font = io.Fonts->AddFontDefault();
}

#ifndef _WIN32
void setWindowIcon(GLFWwindow* w, const Resource& png) {
  std::vector<GLFWimage> images;
  std::vector<std::vector<unsigned char>> store;
  DecodedImage src = decodePng(png.bytes);
  if (src.width == 0) return;
  for (int s : {16, 32, 48}) {
    // Square icons: the picture contained and centred.
    float k = static_cast<float>(s) / static_cast<float>(std::max(src.width, src.height));
    int dw = std::max(1, static_cast<int>(std::lround(src.width * k)));
    int dh = std::max(1, static_cast<int>(std::lround(src.height * k)));
    std::vector<unsigned char> scaled = downscale(src, dw, dh);
    std::vector<unsigned char> square(static_cast<size_t>(s) * s * 4, 0);
    int ox = (s - dw) / 2, oy = (s - dh) / 2;
    for (int y = 0; y < dh; ++y)
      std::copy_n(&scaled[static_cast<size_t>(y) * dw * 4], static_cast<size_t>(dw) * 4,
                  &square[(static_cast<size_t>(y + oy) * s + ox) * 4]);
    store.push_back(std::move(square));
    images.push_back({s, s, store.back().data()});
  }
  glfwSetWindowIcon(w, static_cast<int>(images.size()), images.data());
}
#endif

}  // namespace

void Window::showAndRun() {
  Application::Impl& a = app_.impl();
  a.shown = this;
  Status made = a.glfwReady ? createWindow() : Status(Error(a.glfwFailure));
  if (!made) {
    if (noWindowHandler_) noWindowHandler_(made.error());
    runWithoutWindow();
    return;
  }
  installCallbacks();
  runLoop();
  if (a.window) glfwHideWindow(a.window);
}

namespace {

// The font atlas' pixels as the renderer samples them.
void uploadFontTexture(Application::Impl& a) {
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  a.fontTexture.width = w;
  a.fontTexture.height = h;
  a.fontTexture.rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
  io.Fonts->SetTexID(&a.fontTexture);
  a.exposed = true;  // the same glyphs' pixels may have changed in place
  // The atlas keeps only what text layout needs.
  io.Fonts->ClearTexData();
}

}  // namespace

// Makes the hidden window and what draws in it. The window system's part
// overlaps a first layout (widgets start resampling) and the building of
// ImGui's font atlas on a helper thread.
Status Window::createWindow() {
  Application::Impl& a = app_.impl();
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  float sx = 1, sy = 1;
  if (monitor) glfwGetMonitorContentScale(monitor, &sx, &sy);
  a.scale = sx > 0 ? sx : 1;

  layoutContent(size_);
  if (content_) content_->prepare(a.scale);
  std::future<void> fonts = std::async(std::launch::async, [this] {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = {0, 0};
    style.WindowBorderSize = 0;
    style.WindowRounding = 0;
    loadFont(app_);
    uploadFontTexture(app_.impl());
  });
  float fontScale = a.scale;

  // No OpenGL (or any other client API): the canvas is put in the window
  // by the window system's own drawing calls.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, fixed_ ? GLFW_FALSE : GLFW_TRUE);
  int pw = static_cast<int>(std::lround(size_.x * a.scale));
  int ph = static_cast<int>(std::lround(size_.y * a.scale));
  a.window = glfwCreateWindow(pw, ph, title_.c_str(), nullptr, nullptr);
  fonts.get();
  if (!a.window) return Error(glfwErrorText("failed to open the window"));
  GLFWwindow* w = a.window;
  Result<std::unique_ptr<Presenter>> presenter = Presenter::create(w);
  if (!presenter) {
    glfwDestroyWindow(w);
    a.window = nullptr;
    return presenter.error();
  }
  a.presenter = std::move(*presenter);
  rendererText_ = a.presenter->description();
  glfwSetWindowUserPointer(w, &a);
  a.platform = PlatformWindow::attach(w, *this, app_);
  // The monitor the window landed on may scale differently.
  glfwGetWindowContentScale(w, &sx, &sy);
  if (sx > 0 && sx != a.scale) {
    a.scale = sx;
    glfwSetWindowSize(w, static_cast<int>(std::lround(size_.x * a.scale)),
                      static_cast<int>(std::lround(size_.y * a.scale)));
  }
  if (centred_) centerOnScreen();
  if (fontScale != a.scale) {
    loadFont(app_);
    uploadFontTexture(a);
  }
  return Status();
}

void Window::installCallbacks() {
  GLFWwindow* w = app_.impl().window;
  // Ours first: ImGui's backend chains to the callbacks it finds installed.
  glfwSetCursorPosCallback(w, [](GLFWwindow* w, double, double) { onInput(w); });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* w, int, int, int) { onInput(w); });
  glfwSetScrollCallback(w, [](GLFWwindow* w, double, double) { onInput(w); });
  glfwSetKeyCallback(w, [](GLFWwindow* w, int key, int, int action, int) {
    onInput(w);
    implOf(w)->shown->onKey(key, action);
  });
  glfwSetCharCallback(w, [](GLFWwindow* w, unsigned) { onInput(w); });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* w, int) { onInput(w); });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* w, int focused) {
    onInput(w);
    Application::Impl* impl = implOf(w);
    impl->keyboard = focused == GLFW_TRUE;
    if (!impl->keyboard && impl->spaceHeld) {
      // The key's release goes to another window: no press.
      impl->spaceHeld = false;
      if (const auto& button = impl->shown->focus_) button->setKeyHeld(false);
    }
  });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* w) { onExposed(w); });
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* w, int, int) { onExposed(w); });
  glfwSetWindowContentScaleCallback(w, [](GLFWwindow* w, float x, float) {
    Application::Impl* impl = implOf(w);
    if (x <= 0 || x == impl->scale) return;
    impl->scale = x;
    impl->windowStateChanged = true;
    Window& self = *impl->shown;
    if (!impl->platform->placesOnScaleChange()) {
      // The window grows or shrinks about its centre, so a centred window
      // stays centred. (Windows gives the window the rectangle it suggests
      // for the new scale itself: mid-drag, under the pointer.)
      int px = 0, py = 0, ow = 0, oh = 0;
      glfwGetWindowPos(w, &px, &py);
      glfwGetWindowSize(w, &ow, &oh);
      int nw = static_cast<int>(std::lround(self.size_.x * x));
      int nh = static_cast<int>(std::lround(self.size_.y * x));
      glfwSetWindowSize(w, nw, nh);
      glfwSetWindowPos(w, px + (ow - nw) / 2, py + (oh - nh) / 2);
    }
    loadFont(self.app_);
    uploadFontTexture(*impl);
    impl->dirty = true;
  });
  ImGui_ImplGlfw_InitForOther(w, true);
}

void Window::drawFrame(bool& iconPending) {
  Application::Impl& a = app_.impl();
  GLFWwindow* w = a.window;
  ImGuiIO& io = ImGui::GetIO();
  // The frames that settle input ask too: a click's release reaches ImGui
  // on the frame after its press.
  if (a.windowStateChanged || a.framesPending > 0) {
    a.windowStateChanged = false;
    ImGui_ImplGlfw_NewFrame();
    glfwGetFramebufferSize(w, &a.framebufferWidth, &a.framebufferHeight);
  } else {
    // The size, the pointer and the buttons are the last frame's. ImGui's
    // clock is the backend's: its next frame counts the time in between.
    io.DeltaTime = 1e-4f;
  }
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##content", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  DrawContext ctx;
  ctx.list = ImGui::GetWindowDrawList();
  ctx.scale = a.scale;
  ctx.app = &app_;
  ctx.font = a.font;
  ctx.fontPx = a.fontPx;
  ctx.focus = a.keyboard ? focus_.get() : nullptr;
  ImGui::PushFont(a.font);
  if (content_) {
    layoutContent({io.DisplaySize.x / a.scale, io.DisplaySize.y / a.scale});
    if (content_->visible()) content_->drawAt(ctx, {0, 0});
  }
  ImGui::PopFont();
  ImGui::End();
  ImGui::Render();

  int fw = a.framebufferWidth, fh = a.framebufferHeight;
  if (fw != a.canvas.width || fh != a.canvas.height) {
    a.canvas.resize(fw, fh);
    a.exposed = true;
  }
  // Only where this frame differs from the one on the screen is drawn and
  // put there again: a bar that grows by a pixel is a strip, not the window.
  Frame frame = frameOf(*ImGui::GetDrawData());
  Rgba background = app_.color("background");
  if (background != a.background) a.exposed = true;
  PixelRect area =
      a.exposed ? a.canvas.whole() : changedArea(frame, a.frameShown, a.canvas.whole());
  a.canvas.fill(background, area);
  rasterize(a.canvas, frame, area);
  a.presenter->present(a.canvas, area);
  a.exposed = false;
  a.background = background;
  a.frameShown = std::move(frame);
  if (iconPending) {
    // After the first frame, which should not wait for it. Windows takes
    // the icon from the program's resources.
    iconPending = false;
#ifndef _WIN32
    if (!icon_.bytes.empty()) setWindowIcon(w, icon_);
#endif
  }
  for (auto& f : ctx.afterFrame) f();
  a.platform->update();
  if (app_.frameHook_) app_.frameHook_();
}

void Window::runLoop() {
  using Clock = std::chrono::steady_clock;
  // No screen shows more frames than this; a download reporting thousands
  // of times a second draws at this pace, with every report applied.
  constexpr auto frameInterval = std::chrono::milliseconds(15);
  Application::Impl& a = app_.impl();
  GLFWwindow* w = a.window;
  bool iconPending = true;
  a.dirty = true;
  a.runPosted();
  glfwShowWindow(w);
  a.keyboard = glfwGetWindowAttrib(w, GLFW_FOCUSED) == GLFW_TRUE;
  if (shownHandler_) shownHandler_(rendererText_);
  Clock::time_point lastFrame{};
  while (!a.quit && !glfwWindowShouldClose(w)) {
    bool wanted = a.dirty || a.framesPending > 0;
    auto wait = frameInterval - (Clock::now() - lastFrame);
    if (!wanted)
      a.waitIdle();
    else if (wait > Clock::duration::zero())
      glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
    else
      glfwPollEvents();
    if (a.runPosted()) a.dirty = true;
    if (a.quit || glfwWindowShouldClose(w)) break;
    if (!a.dirty && a.framesPending == 0) continue;
    if (Clock::now() - lastFrame < frameInterval) continue;
    a.dirty = false;
    lastFrame = Clock::now();
    drawFrame(iconPending);
    if (a.framesPending > 0) --a.framesPending;
  }
}

// The same posted functions as with a window, in the same order, until the
// application quits; nothing is drawn.
void Window::runWithoutWindow() {
  Application::Impl& a = app_.impl();
  for (;;) {
    {
      std::unique_lock lock(a.queueMutex);
      a.queued.wait(lock, [&] { return a.quit || !a.queue.empty(); });
      if (a.quit) return;
    }
    a.runPosted();
  }
}

}  // namespace quastel::ui
