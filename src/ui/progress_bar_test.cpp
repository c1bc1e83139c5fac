// The progress bar and its animation against a test queue standing in for
// the UI thread: what the task posts, in which order, and that a stop is
// final.
#include "ui/progress_bar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "ui/green_theme.h"

namespace quastel {
namespace {

using namespace std::chrono_literals;

// Collects posted functions; the test runs them as the UI thread would.
struct TestQueue {
  std::mutex m;
  std::deque<std::function<void()>> q;
  Poster poster() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(m);
      q.push_back(std::move(f));
    };
  }
  size_t size() {
    std::lock_guard lock(m);
    return q.size();
  }
  bool runOne() {
    std::function<void()> f;
    {
      std::lock_guard lock(m);
      if (q.empty()) return false;
      f = std::move(q.front());
      q.pop_front();
    }
    f();
    return true;
  }
  void waitFor(size_t n) {
    while (size() < n) std::this_thread::sleep_for(1ms);
  }
};

struct Bar {
  std::shared_ptr<ui::Rectangle> track = ui::newRectangle(ui::rgb(0x39393A));
  std::shared_ptr<ui::Rectangle> fill = ui::newRectangle(ui::rgb(0x6BE48F));
};

// The fill's x after each posted update, once the first two updates (track
// reset, block resize) have run.
std::vector<float> framesAfterStart(TestQueue& q, Bar& bar, float barWidth) {
  EXPECT_TRUE(q.runOne());
  EXPECT_EQ(bar.track->position(), (ui::Vec2{0, 0}));
  EXPECT_EQ(bar.track->size(), (ui::Vec2{barWidth, 8}));
  EXPECT_TRUE(q.runOne());
  EXPECT_EQ(bar.fill->size(), (ui::Vec2{80, 8}));
  std::vector<float> xs;
  while (q.runOne()) {
    xs.push_back(bar.fill->position().x);
    EXPECT_EQ(bar.fill->position().y, 0);
  }
  return xs;
}

TEST(Animation, FrameSequenceWrapsAfterBarWidthAndStopsForGood) {
  TestQueue q;
  Bar bar;
  const float barWidth = 424;
  AnimationControl anim(q.poster(), bar.track, bar.fill, barWidth, 1ms);
  EXPECT_FALSE(anim.animating());
  anim.start();
  EXPECT_TRUE(anim.animating());
  q.waitFor(2 + 127 + 10);  // one whole cycle and a bit
  anim.stop();
  EXPECT_FALSE(anim.animating());
  size_t posted = q.size();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(q.size(), posted) << "a move was posted after the stop";

  std::vector<float> xs = framesAfterStart(q, bar, barWidth);
  ASSERT_GE(xs.size(), 137u);
  // -76, -72, ..., 424 (a block at exactly barWidth is still drawn), then -80.
  for (size_t i = 0; i < 126; ++i) EXPECT_EQ(xs[i], -76 + 4 * static_cast<float>(i)) << i;
  EXPECT_EQ(xs[125], 424);
  EXPECT_EQ(xs[126], -80);
  EXPECT_EQ(xs[127], -76);
  // Frozen where the last move put it.
  ui::Vec2 last = bar.fill->position();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(q.runOne());
  EXPECT_EQ(bar.fill->position(), last);
}

TEST(Animation, StopDuringThePauseAndStartAgain) {
  TestQueue q;
  Bar bar;
  // A pause far longer than the test: the stop must end it at once.
  AnimationControl anim(q.poster(), bar.track, bar.fill, 424, 1h);
  anim.start();
  q.waitFor(3);
  anim.start();  // already running: no second task
  anim.stop();
  anim.stop();   // not running: nothing to do
  std::vector<float> xs = framesAfterStart(q, bar, 424);
  EXPECT_EQ(xs, std::vector<float>{-76});

  // A new start brings a fresh task: track reset, block, from -76 again.
  bar.fill->resize({0, 8});
  anim.start();
  q.waitFor(3);
  anim.stop();
  EXPECT_EQ(framesAfterStart(q, bar, 424), std::vector<float>{-76});
}

TEST(Animation, StopRequestedBeforeOrDuringTheSleepEndsIt) {
  // Before: the flag is read under the mutex, nothing is waited for.
  StopSignal early;
  early.request();
  EXPECT_TRUE(early.sleepFor(1h));
  early.reset();
  EXPECT_FALSE(early.requested());
  EXPECT_FALSE(early.sleepFor(1ms));

  // During: the request wakes the sleeper.
  StopSignal late;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    late.request();
  });
  EXPECT_TRUE(late.sleepFor(1h));
  stopper.join();

  // A task that finds the stop at its first frame posts the block only.
  TestQueue q;
  Bar bar;
  early.request();
  animateIndeterminate(early, q.poster(), bar.fill, 424, 1h);
  EXPECT_EQ(q.size(), 1u);
}

TEST(Animation, QuickStartsAndStopsAllEndAndPostNothingAfterTheStop) {
  // Many starts each stopped at once: while the task sleeps in its pause
  // (the stop wakes it and waits for it to end, where a lost wake-up hangs
  // the stopper), or at any point of a task that never sleeps. Each stop
  // must return, and nothing may be posted once it has.
  struct Case {
    std::chrono::milliseconds pause;
    bool stopWhenAsleep;
  } cases[] = {{1h, true}, {0ms, false}};
  for (const Case& c : cases) {
    std::atomic<long> posted{0};
    Bar bar;
    AnimationControl anim([&](std::function<void()>) { posted.fetch_add(1); }, bar.track, bar.fill,
                          424, c.pause);
    for (int i = 0; i < 2000; ++i) {
      long before = posted.load();
      anim.start();
      // The track reset, the block and the first move; then the task sleeps.
      while (c.stopWhenAsleep && posted.load() < before + 3) std::this_thread::yield();
      anim.stop();
      long after = posted.load();
      if (c.stopWhenAsleep) {
        ASSERT_EQ(after, before + 3) << "start " << i;
      }
      std::this_thread::yield();
      ASSERT_EQ(posted.load(), after) << "posted after stop " << i << ", pause " << c.pause.count();
    }
  }
}

TEST(ProgressDrawing, FractionsFillFromTheLeft) {
  auto label = ui::newLabel("Preparing to install...");
  Bar bar;
  struct Case {
    float fraction, width;
  } cases[] = {{0.5f, 212}, {1, 424}, {0, 0}, {1.0f / 3, 424 * (1.0f / 3)}};
  for (const Case& c : cases) {
    bar.fill->move({-40, 0});
    drawProgress(*label, "Downloading...", *bar.track, 424, *bar.fill, c.fraction);
    EXPECT_EQ(label->text(), "Downloading...");
    EXPECT_EQ(bar.track->size(), (ui::Vec2{424, 8}));
    EXPECT_EQ(bar.fill->position(), (ui::Vec2{0, 0}));
    EXPECT_EQ(bar.fill->size(), (ui::Vec2{c.width, 8})) << c.fraction;
  }
}

TEST(ProgressDrawing, ZeroFractionWhileAnimatingLeavesAZeroWideBlockMoving) {
  TestQueue q;
  Bar bar;
  auto label = ui::newLabel("");
  AnimationControl anim(q.poster(), bar.track, bar.fill, 424, 1ms);
  anim.start();
  q.waitFor(4);
  q.poster()([&] { drawProgress(*label, "Checking...", *bar.track, 424, *bar.fill, 0); });
  size_t drawing = q.size();
  q.waitFor(drawing + 3);
  anim.stop();
  for (size_t i = 0; i < drawing; ++i) q.runOne();
  EXPECT_EQ(bar.fill->size().x, 0);
  EXPECT_EQ(bar.fill->position().x, 0);
  bool moved = false;
  while (q.runOne()) moved = moved || bar.fill->position().x != 0;
  EXPECT_EQ(bar.fill->size().x, 0);
  EXPECT_TRUE(moved) << "the task should go on moving the zero-wide fill";
}

TEST(CustomLoader, ColoursReadOnceFromTheThemeAndNothingShownYet) {
  for (ThemeVariant v : {variantDark, variantLight}) {
    greenTheme theme(ui::builtinTheme(v));
    CustomLoader l = createCustomLoader(theme, v);
    EXPECT_EQ(l.track->fillColor(), v == 0 ? ui::rgb(0x39393A) : ui::rgb(0xE3E3E3));
    EXPECT_EQ(l.fill->fillColor(), v == 0 ? ui::rgb(0x6BE48F) : ui::rgb(0x27B53D));
    ASSERT_EQ(l.bar->objects().size(), 2u);
    EXPECT_EQ(l.bar->objects()[0], l.track);
    EXPECT_EQ(l.bar->objects()[1], l.fill);
    for (auto& r : {l.track, l.fill}) {
      EXPECT_EQ(r->position(), (ui::Vec2{0, 0}));
      EXPECT_EQ(r->size(), (ui::Vec2{0, 0}));
    }
  }
}

}  // namespace
}  // namespace quastel
