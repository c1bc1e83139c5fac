// Join-script resolution over real HTTPS against the local server's scripted
// PlaceLauncher endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "game/placelauncher.h"
#include "support-net/served_store.h"
#include "support/temp_dir.h"

namespace quastel {
namespace {

using namespace std::chrono_literals;

class PlaceLauncherHttp : public test::ServedStoreTest {
 protected:
  void SetUp() override {
    ServedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    http = setup.http;
  }
  std::string url() const { return server.url(path + "?placeId=7&ticket=abc"); }
  Result<std::string> resolve(std::vector<std::string>* shown = nullptr) {
    StatusCallback cb;
    if (shown) cb = [shown](std::string_view t) { shown->emplace_back(t); };
    testing::internal::CaptureStdout();
    Result<std::string> r = resolveJoinScript(*http, url(), cb, 1ms);
    printed = testing::internal::GetCapturedStdout();
    return r;
  }
  int requests() {
    Result<int> n = server.requestCount(path);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  std::shared_ptr<HttpClient> http;
  const std::string path = "/Game/PlaceLauncher.ashx";
  std::string printed;
};

TEST_F(PlaceLauncherHttp, NotReadyThenReady) {
  ASSERT_TRUE(server.setPlaceLauncherScript(R"([
      {"json": {"status": 1}}, {"json": {"status": 1, "message": "starting"}},
      {"json": {"status": 2, "joinScriptUrl": "https://games.example/join?id=1&x=%20"}}])"));
  std::vector<std::string> shown;
  Result<std::string> r = resolve(&shown);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "https://games.example/join?id=1&x=%20");
  EXPECT_EQ(printed, "Join script: https://games.example/join?id=1&x=%20\n");
  EXPECT_EQ(shown, (std::vector<std::string>{"Waiting for the game server to start... (1)",
                                             "Waiting for the game server to start... (2)"}));
  EXPECT_EQ(requests(), 3);
  EXPECT_EQ(*server.connectionCount(), 1);  // the polls share one connection
}

TEST_F(PlaceLauncherHttp, DroppedConnectionIsRetriedThenReady) {
  ASSERT_TRUE(server.setPlaceLauncherScript(
      R"([{"drop": true}, {"json": {"status": 2, "joinScriptUrl": "J"}}])"));
  Result<std::string> r = resolve();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "J");
  EXPECT_EQ(requests(), 2);
}

TEST_F(PlaceLauncherHttp, ServerErrorEndsAtOnce) {
  ASSERT_TRUE(server.setPlaceLauncherScript(
      R"([{"status": 503, "body": "busy"}, {"json": {"status": 2, "joinScriptUrl": "J"}}])"));
  Result<std::string> r = resolve();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PlaceLauncher returned: 503 Service Unavailable");
  EXPECT_EQ(requests(), 1);
}

TEST_F(PlaceLauncherHttp, OutcomesOfOneReply) {
  struct Case {
    const char* script;
    const char* error;  // prefix of the message
    int requests;
  } cases[] = {
      {R"([{"body": "{\"status\": 2, \"joinScriptUrl\": "}])", "invalid PlaceLauncher response: ", 1},
      {R"([{"body": "<html>ok</html>"}])", "invalid PlaceLauncher response: ", 1},
      {R"([{"body": ""}])", "invalid PlaceLauncher response: ", 1},
      // A reply that breaks off is a reply: no further attempt.
      {R"([{"json": {"status": 2, "joinScriptUrl": "J"}, "dropAfter": 5}])",
       "invalid PlaceLauncher response: ", 1},
      {R"([{"json": {"status": "2", "joinScriptUrl": "J"}}])", "invalid PlaceLauncher response: ", 1},
      {R"([{"json": {"status": 2}}])", "PlaceLauncher matched the game but served no join script", 1},
      {R"([{"json": {"status": 2, "joinScriptUrl": ""}}])",
       "PlaceLauncher matched the game but served no join script", 1},
      // Nothing of an earlier poll is kept.
      {R"([{"json": {"status": 1, "joinScriptUrl": "OLD", "message": "m"}}, {"json": {"status": 2}}])",
       "PlaceLauncher matched the game but served no join script", 2},
      {R"([{"json": {"status": 3, "message": "Server full"}}])",
       "the game request was rejected: Server full", 1},
      {R"([{"json": {"status": 3, "message": 42}}])", "the game request was rejected (status 3)", 1},
      {R"([{"json": {"status": 3, "message": ""}}])", "the game request was rejected (status 3)", 1},
      {R"([{"json": {}}])", "the game request was rejected (status 0)", 1},
      {R"([{"json": {"status": null}}])", "the game request was rejected (status 0)", 1},
      {R"([{"json": {"status": -1, "message": null}}])", "the game request was rejected (status -1)", 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server.reset());
    ASSERT_TRUE(server.setPlaceLauncherScript(c.script));
    Result<std::string> r = resolve();
    ASSERT_FALSE(r) << c.script;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.script << " -> " << r.error().message();
    EXPECT_EQ(requests(), c.requests) << c.script;
    EXPECT_EQ(printed, "") << c.script;
  }
}

TEST_F(PlaceLauncherHttp, Latin1ReplyStillLaunches) {
  ASSERT_TRUE(server.setPlaceLauncherScript(
      R"([{"bodyLatin1": "{\"status\": 2, \"joinScriptUrl\": \"https://j/x\", \"message\": \"Prêt \u00e0 jouer\"}"}])"));
  Result<std::string> r = resolve();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "https://j/x");
}

// A reply whose value never ends within 1 MiB (after gzip decoding) fails
// once that much has been read: one request, no retry, memory bounded.
TEST_F(PlaceLauncherHttp, OversizedReplyIsRefused) {
  test::writeFile(store / "unterminated", R"({"status": 2, "message": ")" + std::string(3 << 20, 'a'));
  for (const char* how : {"", R"(, "gzip": true)", R"(, "chunked": true)"}) {
    ASSERT_TRUE(server.reset());
    ASSERT_TRUE(server.setPlaceLauncherScript(std::string(R"([{"bodyFile": "unterminated")") + how + "}]"));
    Result<std::string> r = resolve();
    ASSERT_FALSE(r) << how;
    EXPECT_EQ(r.error().message(), "invalid PlaceLauncher response: the reply is larger than 1048576 bytes")
        << how;
    EXPECT_EQ(requests(), 1) << how;
  }
  // A value that ends at the limit is read.
  const std::string head = R"({"status": 2, "joinScriptUrl": "J", "message": ")";
  test::writeFile(store / "full", head + std::string(maxPlaceLauncherReply - head.size() - 2, 'a') + "\"}");
  ASSERT_TRUE(server.reset());
  ASSERT_TRUE(server.setPlaceLauncherScript(R"([{"bodyFile": "full", "gzip": true}])"));
  Result<std::string> r = resolve();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "J");
}

TEST_F(PlaceLauncherHttp, NeverReadyTimesOut) {
  ASSERT_TRUE(server.setPlaceLauncherScript(R"([{"json": {"status": 1}}])"));
  std::vector<std::string> shown;
  Result<std::string> r = resolve(&shown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for the game server to start");
  ASSERT_EQ(shown.size(), 60u);
  EXPECT_EQ(shown.back(), "Waiting for the game server to start... (60)");
  EXPECT_EQ(requests(), 60);
}

// The reply's value is complete while the server holds the rest of the body:
// the resolution goes on without it.
TEST_F(PlaceLauncherHttp, DoesNotWaitForDataBehindTheValue) {
  const std::string value = R"({\"status\": 2, \"joinScriptUrl\": \"J\"})";
  const size_t valueBytes = std::string(R"({"status": 2, "joinScriptUrl": "J"})").size();
  ASSERT_TRUE(server.setPlaceLauncherScript("[{\"body\": \"" + value + std::string(4096, ' ') +
                                            "\", \"pauseAfter\": " + std::to_string(valueBytes) + "}]"));
  std::atomic<bool> done = false, released = false;
  std::thread releaser([&] {
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) {
      released = true;
      (void)server.release();
    }
  });
  Result<std::string> r = resolve();
  done = true;
  releaser.join();
  EXPECT_FALSE(released) << "the resolution waited for the rest of the body";
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "J");
}

TEST(PlaceLauncherNoServer, BarePathFailsEveryAttempt) {
  std::shared_ptr<HttpClient> http = test::makeTestClient("");
  int pauses = 0;
  Result<std::string> r = resolveJoinScript(*http, "/Game/PlaceLauncher.ashx?placeId=1", {},
                                            PauseFunction([&] { ++pauses; }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("PlaceLauncher request failed: ")) << r.error().message();
  EXPECT_EQ(pauses, 3);
}

}  // namespace
}  // namespace quastel
