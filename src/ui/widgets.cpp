/*
 * Measures, lays out and draws the widgets through ImGui's draw list. A resize stores the size and
 * runs layout; VBox and Center then ask their children for minSize and move and resize them, so
 * the change travels down the tree. Drawing walks the same tree, each container passing its own
 * absolute corner down as the children's origin, and units become pixels only as shapes are
 * emitted. Changes mark the current application dirty instead of drawing, and a tap waits in a
 * queue until the frame is over.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "ui/app_impl.h"
#include "ui/draw_context.h"
#include "ui/image_pixels.h"

namespace quastel::ui {

namespace {

void markDirty() {
  if (Application* app = Application::current()) app->markDirty();
}

// The fallback equals the built-in theme's padding, so layout without an application gives the
// same numbers.
float padding() {
  Application* app = Application::current();
  return app ? app->themeSize("padding") : 4;
}

// Text size in units with the window's font; a rough guess before the
// window exists (only layout in a frame relies on it).
Vec2 measureText(const std::string& text) {
  Application* app = Application::current();
  if (app && app->impl().font) {
    const Application::Impl& a = app->impl();
    // The font measures in pixels, so the result is divided by the scale to get units. The huge
    // maximum width and the wrap width of 0 keep ImGui from cutting or wrapping the text.
    ImVec2 s = a.font->CalcTextSizeA(a.fontPx, 1e9f, 0, text.data(), text.data() + text.size());
    return {s.x / a.scale, s.y / a.scale};
  }
  // Counts bytes, not characters: "ok" gives 14 × 16.
  return {7.0f * static_cast<float>(text.size()), 16};
}

// The focus ring: its gap from the button and its width, in units.
constexpr float focusRingGap = 2;
constexpr float focusRingWidth = 2;

// Mixes `over` into the base by its alpha and keeps the base's own alpha. The dark button's red 46
// under white at alpha 20 becomes 46 · 235/255 + 20 = 62.
ImU32 blend(ImU32 base, Rgba over) {
  auto ch = [](ImU32 c, int shift) { return static_cast<float>((c >> shift) & 0xFF); };
  float a = over.a / 255.f;
  auto mix = [&](float b, float o) { return static_cast<int>(std::lround(b * (1 - a) + o * a)); };
  return IM_COL32(mix(ch(base, IM_COL32_R_SHIFT), over.r), mix(ch(base, IM_COL32_G_SHIFT), over.g),
                  mix(ch(base, IM_COL32_B_SHIFT), over.b), (base >> IM_COL32_A_SHIFT) & 0xFF);
}

}  // namespace

void Widget::move(Vec2 p) {
  // Layout moves children again on every pass; returning early keeps a pass that changes nothing
  // from asking for another frame.
  if (p == pos_) return;
  pos_ = p;
  markDirty();
}

void Widget::resize(Vec2 s) {
  if (!(s == size_)) {
    size_ = s;
    markDirty();
  }
  // Runs even when the size is unchanged, because a child may have been hidden or given a new
  // minimum since the last pass.
  layout();
}

void Widget::setMinSize(Vec2 s) {
  minSize_ = s;
  markDirty();
}

void Widget::hide() {
  visible_ = false;
  markDirty();
}

void Widget::refresh() { markDirty(); }

void Widget::drawAt(DrawContext& ctx, Vec2 origin) {
  drawnOrigin_ = origin;
  draw(ctx, origin);
}

// --- Rectangle --------------------------------------------------------------

void Rectangle::draw(DrawContext& ctx, Vec2 origin) {
  if (fill_.a == 0 || size_.x <= 0 || size_.y <= 0) return;
  Vec2 o{origin.x + pos_.x, origin.y + pos_.y};
  ctx.list->AddRectFilled(ctx.px(o), ctx.px({o.x + size_.x, o.y + size_.y}), toImU32(fill_));
}

// --- Label ------------------------------------------------------------------

void Label::setText(std::string text) {
  text_ = std::move(text);
  markDirty();
}

void Label::setAlignment(Alignment a) {
  align_ = a;
  markDirty();
}

void Label::setWrapWidth(float width) {
  wrapWidth_ = width;
  markDirty();
}

// The returned views point into text_, so they must be used before the text changes.
std::vector<std::string_view> Label::lines() const {
  std::string_view text = text_;
  Application* app = Application::current();
  if (wrapWidth_ <= 0 || !app || !app->impl().font) return {text};
  const Application::Impl& a = app->impl();
  // ImGui wraps in pixels, with the padding on both sides taken off first: a wrap width of 200
  // with padding 4 at scale 1.5 leaves (200 - 8) · 1.5 = 288.
  const float widthPx = (wrapWidth_ - 2 * padding()) * a.scale;
  const float fontScale = a.fontPx / a.font->FontSize;
  std::vector<std::string_view> out;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    const char* cut = a.font->CalcWordWrapPositionA(fontScale, p, end, widthPx);
    if (cut == p) ++cut;  // not even one character fits: take it anyway
    // Blanks at a break belong to neither line. They are trimmed here and skipped before the next
    // line, so they cannot shift centred or trailing text.
    std::string_view line(p, static_cast<size_t>(cut - p));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    out.push_back(line);
    p = cut;
    while (p < end && *p == ' ') ++p;
  }
  // An empty text still counts as one line, as it does without wrapping.
  if (out.empty()) out.push_back({});
  return out;
}

Vec2 Label::minSize() const {
  float p = padding();
  float w = 0, h = 0;
  for (std::string_view line : lines()) {
    Vec2 t = measureText(std::string(line));
    w = std::max(w, t.x);
    h += t.y;
  }
  return {std::max(minSize_.x, w + 2 * p), std::max(minSize_.y, h + 2 * p)};
}

void Label::draw(DrawContext& ctx, Vec2 origin) {
  float p = padding();
  Vec2 o{origin.x + pos_.x, origin.y + pos_.y};
  std::vector<std::string_view> all = lines();
  std::vector<Vec2> sizes;
  float total = 0;
  for (std::string_view line : all) {
    sizes.push_back(measureText(std::string(line)));
    total += sizes.back().y;
  }
  // The lines are centred as one block: two lines of 16 in a height of 40 start 4 below the top.
  float y = o.y + (size_.y - total) / 2;
  for (size_t i = 0; i < all.size(); ++i) {
    Vec2 t = sizes[i];
    float x = o.x + p;
    if (align_ == Alignment::center) x = o.x + (size_.x - t.x) / 2;
    if (align_ == Alignment::trailing) x = o.x + size_.x - p - t.x;
    ctx.list->AddText(ctx.font, ctx.fontPx, ctx.px({x, y}), ctx.color("foreground"),
                      all[i].data(), all[i].data() + all[i].size());
    y += t.y;
  }
}

// --- Button -----------------------------------------------------------------

void Button::setText(std::string text) {
  text_ = std::move(text);
  markDirty();
}

void Button::tap() {
  if (onTapped_) onTapped_();
}

void Button::setKeyHeld(bool held) {
  // A repeated report of the same state causes no redraw.
  if (held == keyHeld_) return;
  keyHeld_ = held;
  markDirty();
}

Vec2 Button::minSize() const {
  Vec2 t = measureText(text_);
  float p = padding();
  // Five paddings on the left and right, two above and below: a 60 × 16 text with padding 4 wants
  // 100 × 32.
  return {std::max(minSize_.x, t.x + 10 * p), std::max(minSize_.y, t.y + 4 * p)};
}

void Button::draw(DrawContext& ctx, Vec2 origin) {
  Vec2 o{origin.x + pos_.x, origin.y + pos_.y};
  ImVec2 a = ctx.px(o), b = ctx.px({o.x + size_.x, o.y + size_.y});
  // ImGui does the hit testing on an invisible item placed over the button. The widget's address
  // serves as the ID scope, since every button uses the same item label.
  ImGui::SetCursorScreenPos(a);
  ImGui::PushID(this);
  bool tapped = ImGui::InvisibleButton("##button", {b.x - a.x, b.y - a.y});
  // These ask about the item submitted last, so they must directly follow the invisible button.
  bool held = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImU32 fill = ctx.color("button");
  if (held || keyHeld_)
    fill = blend(fill, ctx.app->color("pressed"));
  else if (hovered)
    fill = blend(fill, ctx.app->color("hover"));
  float radius = ctx.app->themeSize("radius") * ctx.scale;
  ctx.list->AddRectFilled(a, b, fill, radius);
  if (ctx.focus == this) {
    // The keyboard's focus: a ring in the accent colour a little outside
    // the button, its corners following the button's.
    float gap = std::round(focusRingGap * ctx.scale);
    // At scale 1 the gap and width are both 2, so `out` is 3.5; with ImGui's half pixel the line's
    // middle lies 3 pixels outside and the ring covers pixels 2 to 4.
    float width = std::max(1.0f, std::round(focusRingWidth * ctx.scale));
    // The line's middle on a pixel edge (ImGui draws a rectangle's outline
    // half a pixel inside the corners it is given).
    float out = gap + width / 2 + 0.5f;
    ctx.list->AddRect({a.x - out, a.y - out}, {b.x + out, b.y + out}, ctx.color("primary"),
                      radius + gap + width / 2, 0, width);
  }
  Vec2 t = measureText(text_);
  ctx.list->AddText(ctx.font, ctx.fontPx,
                    ctx.px({o.x + (size_.x - t.x) / 2, o.y + (size_.y - t.y) / 2}),
                    ctx.color("foreground"), text_.data(), text_.data() + text_.size());
  if (tapped) {
    // The action may change the widgets, so it must not run while the tree is being drawn. The
    // queue holds a plain pointer: the button has to exist until it has run.
    ctx.afterFrame.push_back([this] { tap(); });
  }
}

// --- Image ------------------------------------------------------------------

namespace {

struct Scaled {
  int w = 0, h = 0;
  std::vector<unsigned char> rgba;
};

}  // namespace

struct Image::Impl {
  Resource png;
  Vec2 natural;  // pixel size of the picture
  // Shared because both the resampling task and the UI thread read it; the task's copy keeps the
  // pixels alive after draw drops this one.
  std::shared_future<DecodedImage> decoded;
  std::future<Scaled> prepared;
  Texture texture;  // the picture at its drawn size

  // The task captures only a span, so the PNG bytes must outlive the decoding.
  void decode() {
    decoded = std::async(std::launch::async, [bytes = png.bytes] { return decodePng(bytes); })
                  .share();
  }
};

Image::Image(Resource png) : impl_(std::make_unique<Impl>()) {
  impl_->png = std::move(png);
  impl_->decode();
}

// Defined here, where Impl is complete. Destroying the futures waits for a task that is still
// running.
Image::~Image() = default;

void Image::setFillMode(FillMode m) {
  mode_ = m;
  markDirty();
}

Vec2 Image::pixelSize() {
  // The size is kept after the first call, so it stays known once draw has let the decoded pixels
  // go.
  if (impl_->natural.x == 0 && impl_->decoded.valid()) {
    const DecodedImage& img = impl_->decoded.get();
    impl_->natural = {static_cast<float>(img.width), static_cast<float>(img.height)};
  }
  return impl_->natural;
}

namespace {

// The drawn rectangle (units) of a w × h picture in `area` at `at`.
void fit(FillMode mode, Vec2 natural, Vec2 at, Vec2 area, Vec2& o, Vec2& s) {
  o = at;
  s = area;
  if (mode == FillMode::contain && natural.x > 0 && natural.y > 0) {
    // The smaller ratio makes both sides fit: a 200 × 100 picture in a 100 × 100 area gets k =
    // 0.5, is drawn 100 × 50 and starts 25 down.
    float k = std::min(area.x / natural.x, area.y / natural.y);
    s = {natural.x * k, natural.y * k};
    o = {at.x + (area.x - s.x) / 2, at.y + (area.y - s.y) / 2};
  }
}

// At least one pixel, so a very thin picture still has a texture to draw.
int pixels(float units, float scale) {
  return std::max(1, static_cast<int>(std::lround(units * scale)));
}

}  // namespace

void Image::prepare(float scale) {
  // Needs the size from layout, so the tree has to be laid out before prepare is called.
  if (size_.x <= 0 || size_.y <= 0 || !impl_->decoded.valid()) return;
  impl_->prepared = std::async(
      std::launch::async, [decoded = impl_->decoded, mode = mode_, size = size_, scale] {
        // The wait for the decoding happens on the helper thread, not on the UI thread. The size
        // must be worked out with the same fit and pixels calls as in draw, or the result goes
        // unused.
        const DecodedImage& img = decoded.get();
        Vec2 o, s;
        fit(mode, {static_cast<float>(img.width), static_cast<float>(img.height)}, {}, size, o, s);
        Scaled out{pixels(s.x, scale), pixels(s.y, scale), {}};
        out.rgba = downscale(img, out.w, out.h);
        return out;
      });
}

void Image::draw(DrawContext& ctx, Vec2 origin) {
  Vec2 natural = pixelSize();
  if (natural.x == 0 || size_.x <= 0 || size_.y <= 0) return;
  Vec2 o, s;
  fit(mode_, natural, {origin.x + pos_.x, origin.y + pos_.y}, size_, o, s);
  ImVec2 a = ctx.px(o);
  int w = pixels(s.x, ctx.scale), h = pixels(s.y, ctx.scale);
  Texture& t = impl_->texture;
  if (t.width != w || t.height != h) {
    // Resampled once per drawn size, so drawing only copies pixels.
    Scaled scaled;
    // get empties the future, so a prepared picture is tried once. It is used only if its size
    // matches; a different window scale, for instance, means resampling here.
    if (impl_->prepared.valid()) scaled = impl_->prepared.get();
    if (scaled.w != w || scaled.h != h) {
      // After an earlier texture the decoded pixels are gone, so a new drawn size decodes the PNG
      // again and waits for it.
      if (!impl_->decoded.valid()) impl_->decode();
      scaled = {w, h, downscale(impl_->decoded.get(), w, h)};
    }
    t = {w, h, std::move(scaled.rgba)};
    // The full-size pixels are large and no longer needed.
    impl_->decoded = {};
  }
  // The texture's address is its ID; it lives in impl_, so the address stays the same from frame
  // to frame. The rectangle is exactly w × h pixels, so nothing is scaled again.
  ctx.list->AddImage(static_cast<ImTextureID>(&t), a,
                     {a.x + static_cast<float>(w), a.y + static_cast<float>(h)});
}

// --- Containers -------------------------------------------------------------

void Container::draw(DrawContext& ctx, Vec2 origin) {
  Vec2 o{origin.x + pos_.x, origin.y + pos_.y};
  for (const WidgetPtr& w : objects_)
    if (w->visible()) w->drawAt(ctx, o);
}

void Container::prepare(float scale) {
  // Hidden children are prepared too, unlike in draw.
  for (const WidgetPtr& w : objects_) w->prepare(scale);
}

Vec2 NoLayoutContainer::minSize() const {
  Vec2 m{std::max(1.0f, minSize_.x), std::max(1.0f, minSize_.y)};
  // Hidden children count here, while VBox and Center skip them when measuring.
  for (const WidgetPtr& w : objects_) {
    Vec2 c = w->minSize();
    m = {std::max(m.x, c.x), std::max(m.y, c.y)};
  }
  return m;
}

void NoLayoutContainer::draw(DrawContext& ctx, Vec2 origin) {
  Vec2 o{origin.x + pos_.x, origin.y + pos_.y};
  ImVec2 a = ctx.px(o), b = ctx.px({o.x + size_.x, o.y});
  // The vertical limits are far outside any window, so only the width clips; `true` intersects
  // this with the clip already in force.
  ctx.list->PushClipRect({a.x, -1e6f}, {b.x, 1e6f}, true);
  Container::draw(ctx, origin);
  ctx.list->PopClipRect();
}

Vec2 VBox::minSize() const {
  Vec2 m;
  int n = 0;
  for (const WidgetPtr& w : objects_) {
    if (!w->visible()) continue;
    Vec2 c = w->minSize();
    m = {std::max(m.x, c.x), m.y + c.y};
    ++n;
  }
  // Gaps lie only between visible children: minimum heights 96, 1 and 12 with padding 4 give 109 +
  // 8 = 117.
  if (n > 1) m.y += padding() * static_cast<float>(n - 1);
  return m;
}

// The first pass adds up the fixed heights and counts the spacers, the second places the children.
// In a height of 100 with padding 4, two spacers around a 20-unit item share 100 - 20 - 8 = 72, so
// each gets 36 and the item starts at 40.
void VBox::layout() {
  float p = padding();
  float fixed = 0;
  int spacers = 0, n = 0;
  for (const WidgetPtr& w : objects_) {
    if (!w->visible()) continue;
    ++n;
    if (dynamic_cast<Spacer*>(w.get()))
      ++spacers;
    else
      fixed += w->minSize().y;
  }
  if (n == 0) return;
  // When the box is too short the spacers shrink to 0 and the other items keep their minimum,
  // running past the bottom.
  float free = std::max(0.0f, size_.y - fixed - p * static_cast<float>(n - 1));
  float share = spacers ? free / static_cast<float>(spacers) : 0;
  float y = 0;
  for (const WidgetPtr& w : objects_) {
    if (!w->visible()) continue;
    float h = dynamic_cast<Spacer*>(w.get()) ? share : w->minSize().y;
    w->move({0, y});
    w->resize({size_.x, h});
    y += h + p;
  }
}

Vec2 Center::minSize() const {
  Vec2 m = minSize_;
  for (const WidgetPtr& w : objects_) {
    if (!w->visible()) continue;
    Vec2 c = w->minSize();
    m = {std::max(m.x, c.x), std::max(m.y, c.y)};
  }
  return m;
}

void Center::layout() {
  for (const WidgetPtr& w : objects_) {
    Vec2 c = w->minSize();
    // Each child is centred on its own, so several overlap. One larger than the area gets a
    // negative offset and overhangs both sides equally: 50 in 40 starts at -5.
    w->move({(size_.x - c.x) / 2, (size_.y - c.y) / 2});
    w->resize(c);
  }
}

// --- Constructors -----------------------------------------------------------

std::shared_ptr<Rectangle> newRectangle(Rgba fill) { return std::make_shared<Rectangle>(fill); }
std::shared_ptr<Label> newLabel(std::string text) { return std::make_shared<Label>(std::move(text)); }
std::shared_ptr<Button> newButton(std::string text, std::function<void()> onTapped) {
  return std::make_shared<Button>(std::move(text), std::move(onTapped));
}
std::shared_ptr<Image> newImageFromResource(Resource png) {
  return std::make_shared<Image>(std::move(png));
}
std::shared_ptr<Spacer> newSpacer() { return std::make_shared<Spacer>(); }
std::shared_ptr<NoLayoutContainer> newWithoutLayout(std::vector<WidgetPtr> objects) {
  return std::make_shared<NoLayoutContainer>(std::move(objects));
}
std::shared_ptr<VBox> newVBox(std::vector<WidgetPtr> objects) {
  return std::make_shared<VBox>(std::move(objects));
}
std::shared_ptr<Center> newCenter(std::vector<WidgetPtr> objects) {
  return std::make_shared<Center>(std::move(objects));
}

}  // namespace quastel::ui
