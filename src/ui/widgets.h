// A small retained widget layer over Dear ImGui: the program builds a tree of
// widgets once, changes them from the UI thread (mostly through functions
// posted with Application::post), and the toolkit lays them out and draws
// them only when something changed. Geometry is in toolkit units; the
// window scales units to pixels by the monitor's content scale.
//
// Widgets are shared_ptr objects so the entry can keep references for the
// background run while the window owns the tree. Changing a widget marks the
// application dirty; drawing happens on the next turn of the event loop.
// Widgets work without an application as well (nothing is drawn), which is
// how the progress bar's logic is tested.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/theme.h"

namespace quastel::ui {

struct Vec2 {
  float x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

struct DrawContext;

class Widget {
 public:
  virtual ~Widget() = default;

  Vec2 position() const { return pos_; }
  Vec2 size() const { return size_; }
  // Places the widget in its parent's coordinates.
  void move(Vec2 p);
  // Containers lay out their children again.
  void resize(Vec2 s);
  // The smallest size the widget wants; containers with a layout never give
  // it less.
  virtual Vec2 minSize() const { return minSize_; }
  void setMinSize(Vec2 s);

  void hide();
  bool visible() const { return visible_; }
  // Asks for the widget to be drawn again.
  void refresh();

  // Draws at `origin` (absolute, units) + position.
  virtual void draw(DrawContext& ctx, Vec2 origin) = 0;
  // draw, noting where the widget went: its top left corner in the window
  // (units), as the last frame drew it (what a screen reader is told).
  void drawAt(DrawContext& ctx, Vec2 origin);
  Vec2 drawnPosition() const { return {drawnOrigin_.x + pos_.x, drawnOrigin_.y + pos_.y}; }
  virtual void layout() {}
  // Called once before the window's first frame, with the pixels per unit
  // the window will most likely have: a chance to start slow work (an
  // image's resampling) while the window is being made.
  virtual void prepare(float /*scale*/) {}

 protected:
  Vec2 pos_, size_, minSize_;
  bool visible_ = true;

 private:
  Vec2 drawnOrigin_;
};

using WidgetPtr = std::shared_ptr<Widget>;

// A plain filled rectangle without a border.
class Rectangle final : public Widget {
 public:
  explicit Rectangle(Rgba fill) : fill_(fill) {}
  Rgba fillColor() const { return fill_; }
  void draw(DrawContext& ctx, Vec2 origin) override;

 private:
  Rgba fill_;
};

enum class Alignment { leading, center, trailing };

class Label final : public Widget {
 public:
  explicit Label(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  void setText(std::string text);
  void setAlignment(Alignment a);
  // Wraps the text into lines no wider than `width` units (padding
  // included), breaking at blanks and, for a word longer than a line, inside
  // it; 0 keeps the text on one line. A long error then stays readable.
  void setWrapWidth(float width);
  Vec2 minSize() const override;
  void draw(DrawContext& ctx, Vec2 origin) override;

 private:
  std::vector<std::string_view> lines() const;

  std::string text_;
  Alignment align_ = Alignment::leading;
  float wrapWidth_ = 0;
};

class Button final : public Widget {
 public:
  Button(std::string text, std::function<void()> onTapped)
      : text_(std::move(text)), onTapped_(std::move(onTapped)) {}
  const std::string& text() const { return text_; }
  void setText(std::string text);
  // Replaces the tap action (run on the UI thread after the frame that saw the tap).
  void setOnTapped(std::function<void()> f) { onTapped_ = std::move(f); }
  // What a tap runs: the current action.
  void tap();
  // Space held down on the focused button: drawn pressed until it is let go.
  void setKeyHeld(bool held);
  Vec2 minSize() const override;
  void draw(DrawContext& ctx, Vec2 origin) override;

 private:
  std::string text_;
  std::function<void()> onTapped_;
  bool keyHeld_ = false;
};

enum class FillMode { stretch, contain };

// A picture decoded from PNG bytes. Decoding starts on a helper thread at
// construction and resampling to the drawn size in prepare(), so both
// overlap the window's creation; the first draw waits for them. The decoded
// pixels are let go once the texture is made (decoded again only if the
// drawn size changes).
class Image final : public Widget {
 public:
  explicit Image(Resource png);
  ~Image() override;
  void setFillMode(FillMode m);
  // Pixel size of the decoded picture (0 × 0 when the bytes are not a PNG);
  // waits for the decoding.
  Vec2 pixelSize();
  void draw(DrawContext& ctx, Vec2 origin) override;
  void prepare(float scale) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  FillMode mode_ = FillMode::stretch;
};

// Takes whatever room a box has left; spacers share it equally.
class Spacer final : public Widget {
 public:
  void draw(DrawContext&, Vec2) override {}
};

class Container : public Widget {
 public:
  explicit Container(std::vector<WidgetPtr> objects) : objects_(std::move(objects)) {}
  const std::vector<WidgetPtr>& objects() const { return objects_; }
  void draw(DrawContext& ctx, Vec2 origin) override;
  void prepare(float scale) override;

 protected:
  std::vector<WidgetPtr> objects_;
};

// No layout: the children keep exactly the position and size they are
// given. Its own minimum is the largest child minimum, at least 1 × 1.
// Children are clipped to the container's width (not its height), so a
// block sliding in from the left shows only over the container.
class NoLayoutContainer final : public Container {
 public:
  using Container::Container;
  Vec2 minSize() const override;
  void draw(DrawContext& ctx, Vec2 origin) override;
};

// Stacks the visible children top to bottom, the theme's padding between
// them, each as wide as the box; spacers share the height left over.
class VBox final : public Container {
 public:
  using Container::Container;
  Vec2 minSize() const override;
  void layout() override;
};

// Shows its children at their minimum size, centred.
class Center final : public Container {
 public:
  using Container::Container;
  Vec2 minSize() const override;
  void layout() override;
};

// Small constructors in the toolkit's style.
std::shared_ptr<Rectangle> newRectangle(Rgba fill);
std::shared_ptr<Label> newLabel(std::string text);
std::shared_ptr<Button> newButton(std::string text, std::function<void()> onTapped);
std::shared_ptr<Image> newImageFromResource(Resource png);
std::shared_ptr<Spacer> newSpacer();
std::shared_ptr<NoLayoutContainer> newWithoutLayout(std::vector<WidgetPtr> objects);
std::shared_ptr<VBox> newVBox(std::vector<WidgetPtr> objects);
std::shared_ptr<Center> newCenter(std::vector<WidgetPtr> objects);

}  // namespace quastel::ui
