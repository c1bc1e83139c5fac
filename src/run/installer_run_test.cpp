/*
 * Runs runInstallerLogic against a view and stages that only record, then compares the recorded
 * view events, stage calls and printed text with what is expected. The stages start out as
 * goodStages, and a test replaces the one it wants to behave differently. In play mode a detached
 * thread closes the view after the run has returned, so those tests wait for "close" before they
 * read the events. The last tests put a DeferredView between the run and the recording view and
 * expect the same events in the same order.
 */
#include "run/installer_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "run/deferred_view.h"

namespace quastel {
namespace {

// Records what the run asks of the window, in order.
class FakeView : public RunView {
 public:
  // A failure is recorded as a status as well: showFailure is not overridden, and the base class
  // passes its text to setStatus.
  void setStatus(std::string_view t) override { add("status " + std::string(t)); }
  void startAnimation() override { add("start"); }
  void stopAnimation() override { add("stop"); }
  void drawProgress(std::string_view t, float f) override { add(sformat("draw %s %s", t, fmt(f))); }
  void showReady() override { add("ready"); }
  // Notified under the lock: the test may end, and this view go, as soon as
  // it sees the close.
  void closeWindow() override {
    std::lock_guard lock(mu);
    // Pushed directly, not through add(), which would lock `mu` a second time on this thread and
    // deadlock.
    events.push_back("close");
    cv.notify_all();
  }
  // Answers false if "close" is not the last event within five seconds, and at once if it already
  // is. Play-mode tests must call this before the view goes, as the run's closing thread still
  // holds a reference to it.
  bool waitClosed() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] {
      return !events.empty() && events.back() == "close";
    });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }

 private:
  static std::string fmt(float f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
    return buf;
  }
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// The stages fill this by reference, so it must outlive them. It has no lock: the stages run on
// the thread that calls runInstallerLogic, and the tests read it after that call has returned.
struct Calls {
  std::vector<std::string> order;
  LaunchOptions launched;
};

// Stages that succeed, reporting like an up-to-date installation.
RunStages goodStages(Calls& calls) {
  RunStages s;
  s.selfUpdate = [&calls] { calls.order.push_back("update"); return Status(); };
  s.getAppDir = [&calls]() -> Result<std::filesystem::path> {
    calls.order.push_back("appdir");
    return std::filesystem::path("/app");
  };
  s.installClient = [&calls](const std::filesystem::path& dir, const ProgressCallback& p) {
    calls.order.push_back("install " + dir.generic_string());
    // Reporting 0 and then 1 takes the run's progress callback both ways: the first leaves the
    // animation on, the second stops it before drawing.
    p("Fetching latest client version...", 0);
    p("Client is up to date", 1);
    return Result<std::string>("1.0.0");
  };
  s.registerProtocol = [&calls] { calls.order.push_back("register"); return Status(); };
  s.registerUninstaller = [&calls](const std::filesystem::path& dir, std::string_view version) {
    calls.order.push_back("uninstaller " + dir.generic_string() + " " + std::string(version));
    return Status();
  };
  s.launchClient = [&calls](const std::filesystem::path&, const StatusCallback& st,
                            const LaunchOptions& o) {
    calls.order.push_back("launch");
    calls.launched = o;
    st("Waiting for the game server to start... (1)");
    return Status();
  };
  return s;
}

// Returns what was printed up to the run's return. In play mode that is before the view is closed,
// which happens `delay` later on another thread.
std::string runCapturing(const LaunchOptions& o, RunView& v, const RunStages& s,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(10)) {
  testing::internal::CaptureStdout();
  runInstallerLogic(o, v, s, delay);
  return testing::internal::GetCapturedStdout();
}

// Must match bootstrapperVersion and clientLane: the run prints both in this line, before it calls
// the first stage.
const char* kHeader = "Quastel bootstrapper 2.3 \xE2\x80\x94 native client lane: Windows\n";

TEST(InstallerRun, InstallModeEndsReady) {
  FakeView v;
  Calls calls;
  std::string out = runCapturing(defaultLaunchOptions(), v, goodStages(calls));
  EXPECT_EQ(out, kHeader);
  EXPECT_EQ(calls.order, (std::vector<std::string>{"update", "appdir", "install /app", "register",
                                                   "uninstaller /app 1.0.0"}));
  EXPECT_EQ(v.snapshot(), (std::vector<std::string>{
                              "start", "status Checking for client installation...",
                              "draw Fetching latest client version... 0",  // 0 keeps the block sliding
                              "stop", "draw Client is up to date 1",       // first report above 0 stops it
                              "start",                                     // again for the registration
                              "stop", "ready"}));
}

TEST(InstallerRun, PlayModeLaunchesAndClosesLater) {
  FakeView v;
  Calls calls;
  LaunchOptions o{"play", "https://h/PlaceLauncher.ashx", "ticket", "2016"};
  std::string out = runCapturing(o, v, goodStages(calls));
  EXPECT_EQ(out, kHeader);
  ASSERT_TRUE(v.waitClosed());
  EXPECT_EQ(calls.launched, o);
  EXPECT_EQ(v.snapshot(), (std::vector<std::string>{
                              "start", "status Checking for client installation...",
                              "draw Fetching latest client version... 0", "stop",
                              "draw Client is up to date 1", "start", "status Starting Quastel...",
                              "status Waiting for the game server to start... (1)",
                              "close"}));  // the animation is left running
}

TEST(InstallerRun, OnlyExactPlayIsPlayMode) {
  // The mode is compared as written: different capitals or a trailing blank make it an install
  // run, which does not launch the client.
  for (const char* mode : {"Play", "PLAY", "", "install", "play "}) {
    FakeView v;
    Calls calls;
    (void)runCapturing(LaunchOptions{mode, "", "", ""}, v, goodStages(calls));
    EXPECT_EQ(calls.order.back(), "uninstaller /app 1.0.0") << mode;  // no launch
    EXPECT_EQ(v.snapshot().back(), "ready") << mode;
  }
}

TEST(InstallerRun, FailuresAndWarnings) {
  // wantTail is compared, in order, with the end of the view's events; wantCalls only have to be
  // present, in whatever order. A stage that a row replaces no longer records itself, so its entry
  // is absent from that row's calls.
  struct Case {
    const char* name;
    std::function<void(RunStages&)> breakIt;
    std::string wantOut;                  // after the header
    std::vector<std::string> wantTail;    // last view events
    std::vector<std::string> wantCalls;
  };
  Error boom("boom");
  std::vector<Case> cases = {
      {"self-update fails: logged, run goes on",
       [&](RunStages& s) { s.selfUpdate = [&] { return Status(errorf("failed to fetch bootstrapper version: %w", boom)); }; },
       "Bootstrapper update check skipped: failed to fetch bootstrapper version: boom\n",
       {"close"}, {"appdir", "install /app", "register", "launch"}},
      {"app dir fails: label shows it, block keeps sliding",
       [&](RunStages& s) { s.getAppDir = [&]() -> Result<std::filesystem::path> { return boom; }; },
       "", {"start", "status Error: boom"}, {"update"}},
      {"installation fails: label, animation stopped",
       [&](RunStages& s) {
         // Only a fraction of 0 is reported, so the animation is still on at the failure and the
         // run has to stop it after showing the text.
         s.installClient = [&](const std::filesystem::path&, const ProgressCallback& p) {
           p("Fetching latest client version...", 0);
           return Result<std::string>(errorf("failed to get latest version: %w", boom));
         };
       },
       "", {"status Failed to install client: failed to get latest version: boom", "stop"},
       {"update", "appdir"}},
      {"registration fails: warning, launch still follows",
       [&](RunStages& s) { s.registerProtocol = [&] { return Status(boom); }; },
       "Warning: could not register Windows protocol: boom\n", {"close"},
       {"update", "appdir", "install /app", "uninstaller /app 1.0.0", "launch"}},
      {"uninstaller fails: warning, launch still follows",
       [&](RunStages& s) {
         s.registerUninstaller = [&](const std::filesystem::path&, std::string_view) {
           return Status(boom);
         };
       },
       "Warning: could not register the uninstaller: boom\n", {"close"},
       {"update", "appdir", "install /app", "register", "launch"}},
      {"launch fails: label, animation stopped",
       [&](RunStages& s) {
         s.launchClient = [&](const std::filesystem::path&, const StatusCallback&, const LaunchOptions&) {
           return Status(Error("timed out waiting for the game server to start"));
         };
       },
       "", {"status Starting Quastel...", "status Failed to launch: timed out waiting for the game server to start", "stop"},
       {"update", "appdir", "install /app", "register"}},
  };
  for (Case& c : cases) {
    FakeView v;
    Calls calls;
    RunStages s = goodStages(calls);
    c.breakIt(s);
    std::string out = runCapturing(LaunchOptions{"play", "x", "", ""}, v, s);
    // Only a run whose launch succeeds closes the view; waiting on the others would take the full
    // five seconds and then fail.
    if (c.wantTail.back() == "close") {
      ASSERT_TRUE(v.waitClosed()) << c.name;
    }
    EXPECT_EQ(out, kHeader + c.wantOut) << c.name;
    std::vector<std::string> events = v.snapshot();
    // Without this, going back from end() by a longer tail would step in front of the first event.
    ASSERT_GE(events.size(), c.wantTail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(events.end() - c.wantTail.size(), events.end()), c.wantTail)
        << c.name;
    for (const std::string& want : c.wantCalls)
      EXPECT_NE(std::find(calls.order.begin(), calls.order.end(), want), calls.order.end())
          << c.name << ": missing " << want;
  }
}

TEST(InstallerRun, ProgressIsClampedAndOnlyPositiveStops) {
  FakeView v;
  Calls calls;
  RunStages s = goodStages(calls);
  s.installClient = [](const std::filesystem::path&, const ProgressCallback& p) {
    p("neg", -0.5f);   // drawn empty, animation keeps running
    p("zero", 0);
    p("big", 3.0f);    // stops the animation, drawn full
    p("half", 0.5f);   // no second stop
    return Result<std::string>("1.0.0");
  };
  (void)runCapturing(defaultLaunchOptions(), v, s);
  // After the installation the animation is off, so the run starts it again for the registrations;
  // the last "stop" comes just before "ready".
  EXPECT_EQ(v.snapshot(), (std::vector<std::string>{
                              "start", "status Checking for client installation...", "draw neg 0",
                              "draw zero 0", "stop", "draw big 1", "draw half 0.5", "start", "stop",
                              "ready"}));
}

// The entry starts the run before the window exists: the window's view must
// get every call the run made, in the run's order, whenever it is attached.
TEST(DeferredView, PassesOnTheRunsCallsInOrderWhenAttached) {
  FakeView direct;
  Calls directCalls;
  LaunchOptions o{"play", "https://h/PlaceLauncher.ashx", "ticket", "2016"};
  (void)runCapturing(o, direct, goodStages(directCalls));
  // The closing thread must have recorded "close" before this list can serve as the pattern for
  // the runs below.
  ASSERT_TRUE(direct.waitClosed());

  // The run's self-update stage sleeps for 2 ms, so these delays aim the attach at different
  // points of the run. The comparison must hold at whatever point it lands, so the outcome does
  // not depend on exact timing.
  for (int attachAfterMs : {0, 1, 3}) {
    DeferredView deferred;
    FakeView window;
    Calls calls;
    RunStages s = goodStages(calls);
    s.selfUpdate = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return Status();
    };
    std::thread run([&] { runInstallerLogic(o, deferred, s, std::chrono::milliseconds(0)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(attachAfterMs));
    deferred.attach(window);
    run.join();
    // join() covers the run but not its detached closing thread, whose call may still be on its
    // way.
    ASSERT_TRUE(window.waitClosed()) << attachAfterMs;
    EXPECT_EQ(window.snapshot(), direct.snapshot()) << "attached after " << attachAfterMs << " ms";
  }

  // A run that has ended before the window is there still shows all of it.
  FakeView installed;
  (void)runCapturing(defaultLaunchOptions(), installed, goodStages(directCalls));
  DeferredView late;
  FakeView window;
  Calls calls;
  (void)runCapturing(defaultLaunchOptions(), late, goodStages(calls));
  // attach() replays the kept calls on this thread, so the window has them all when it returns and
  // no wait is needed.
  late.attach(window);
  EXPECT_EQ(window.snapshot(), installed.snapshot());
}

// Calls racing the attach: none lost, none out of order.
TEST(DeferredView, CallsRacingTheAttachKeepTheirOrder) {
  for (int round = 0; round < 50; ++round) {
    DeferredView deferred;
    FakeView window;
    constexpr int calls = 200;
    std::thread caller([&] {
      for (int i = 0; i < calls; ++i) deferred.setStatus(std::to_string(i));
    });
    // Where this lands among the 200 calls is left to the scheduler, hence the many rounds: early
    // numbers may be kept and later ones forwarded, yet each text must equal its position.
    deferred.attach(window);
    caller.join();
    std::vector<std::string> events = window.snapshot();
    // Also guards the indexing below: fewer events would put events[i] out of range, and more
    // would mean a call was passed on twice.
    ASSERT_EQ(events.size(), size_t{calls}) << round;
    for (int i = 0; i < calls; ++i) ASSERT_EQ(events[i], "status " + std::to_string(i)) << round;
  }
}

}  // namespace
}  // namespace quastel
