// The progress bar and its animation against a test queue standing in for
// the UI thread: what the task posts, in which order, and that a stop is
// final.
#include "ui/progress_bar.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "support/latch.h"
#include "ui/green_theme.h"

namespace quastel {
namespace {

using namespace std::chrono_literals;

// Collects posted functions; the test runs them as the UI thread would.
struct TestQueue {
  std::mutex m;
  std::condition_variable posted;
  std::deque<std::function<void()>> q;
  Poster poster() {
    return [this](std::function<void()> f) {
      {
        std::lock_guard lock(m);
        q.push_back(std::move(f));
      }
      posted.notify_all();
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
  // Until `n` functions are queued; false if they are not within 10 s.
  [[nodiscard]] bool waitFor(size_t n) {
    std::unique_lock lock(m);
    return posted.wait_for(lock, 10s, [&] { return q.size() >= n; });
  }
};

// The colours play no part in the geometry.
struct Bar {
  std::shared_ptr<ui::Rectangle> track = ui::newRectangle(ui::rgb(0x000000));
  std::shared_ptr<ui::Rectangle> fill = ui::newRectangle(ui::rgb(0xFFFFFF));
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
  ASSERT_TRUE(q.waitFor(2 + 127 + 10)) << "one whole cycle and a bit was not posted";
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
  ASSERT_TRUE(q.waitFor(3)) << "the track, the block and the first move";
  anim.start();  // already running: no second task
  anim.stop();
  anim.stop();   // not running: nothing to do
  std::vector<float> xs = framesAfterStart(q, bar, 424);
  EXPECT_EQ(xs, std::vector<float>{-76});

  // A new start brings a fresh task: track reset, block, from -76 again.
  bar.fill->resize({0, 8});
  anim.start();
  ASSERT_TRUE(q.waitFor(3)) << "the track, the block and the first move";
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

  // During: the request wakes the sleeper. The sleeper is on its way into
  // its hour-long sleep when the request comes (a request just before the
  // wait starts is seen by the wait, so either way it must return at once).
  {
    auto late = std::make_shared<StopSignal>();
    auto asleep = std::make_shared<test::Latch>(), woke = std::make_shared<test::Latch>();
    auto result = std::make_shared<bool>(false);
    std::thread sleeper([=] {
      asleep->open();
      *result = late->sleepFor(1h);
      woke->open();
    });
    ASSERT_TRUE(asleep->waitFor()) << "the sleeper never started";
    late->request();
    if (!woke->waitFor()) {
      sleeper.detach();  // holds its own share of everything it uses
      FAIL() << "the request did not wake the sleeper within 10 s";
    }
    sleeper.join();
    EXPECT_TRUE(*result);
  }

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
    // Every post is counted; one that comes while no task should run (from
    // the return of a stop to the next start, and after the last stop until
    // the animation is gone) is counted as late.
    std::mutex m;
    std::condition_variable cv;
    long posted = 0, late = 0;
    bool stopped = true;
    {
      Bar bar;
      AnimationControl anim(
          [&](std::function<void()>) {
            {
              std::lock_guard lock(m);
              ++posted;
              if (stopped) ++late;
            }
            cv.notify_all();
          },
          bar.track, bar.fill, 424, c.pause);
      auto count = [&] {
        std::lock_guard lock(m);
        return posted;
      };
      for (int i = 0; i < 2000; ++i) {
        long before;
        {
          std::lock_guard lock(m);
          stopped = false;
          before = posted;
        }
        anim.start();
        if (c.stopWhenAsleep) {
          // The track reset, the block and the first move; then the task sleeps.
          std::unique_lock lock(m);
          ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return posted >= before + 3; }))
              << "start " << i << ": the first move was not posted within 10 s";
        }
        anim.stop();
        {
          std::lock_guard lock(m);
          stopped = true;
        }
        if (c.stopWhenAsleep) {
          ASSERT_EQ(count(), before + 3) << "start " << i;
        }
      }
    }
    std::lock_guard lock(m);
    EXPECT_EQ(late, 0) << "posted after a stop had returned, pause " << c.pause.count();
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
  ASSERT_TRUE(q.waitFor(4)) << "the track, the block and two moves";
  q.poster()([&] { drawProgress(*label, "Checking...", *bar.track, 424, *bar.fill, 0); });
  size_t drawing = q.size();
  ASSERT_TRUE(q.waitFor(drawing + 3)) << "three moves after the drawing";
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
    // The track in the theme's "disabled" colour, the fill in its accent.
    EXPECT_EQ(l.track->fillColor(), theme.Color("disabled", v));
    EXPECT_EQ(l.fill->fillColor(), theme.Color("primary", v));
    EXPECT_NE(l.fill->fillColor(), l.track->fillColor());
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
