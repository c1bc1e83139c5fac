// Join-script resolution without a network: the URL test and the reply
// decoding as tables, and the attempt/poll/pause sequence against a client
// that plays a script of outcomes. The same resolution over real HTTP is in
// placelauncher_http_test.cpp.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "game/placelauncher.h"
#include "game/url.h"

namespace quastel {
namespace {

TEST(IsPlaceLauncherURL, Table) {
  struct Case {
    const char* ref;
    bool want;
  } cases[] = {
      {"https://games.example/Game/PlaceLauncher.ashx?placeId=1", true},
      {"https://games.example/game/PLACELAUNCHER", true},
      {"http://127.0.0.1:8080/placelauncher", true},
      {"https://games.example/%50lace%4Cauncher.ashx", true},  // decoded before the test
      {"/Game/PlaceLauncher.ashx?x=1", true},                   // bare path
      {"Game/placelauncher", true},                             // relative reference
      {"//games.example/placelauncher", true},                  // network-path reference
      {"https://placelauncher.example/join.ashx", false},       // host only
      {"https://games.example/join?to=placelauncher", false},   // query only
      {"https://games.example/join#placelauncher", false},      // fragment only
      {"https://user:placelauncher@games.example/join", false}, // userinfo only
      {"mailto:placelauncher", false},                          // opaque: no path
      {"https://games.example/join.ashx", false},
      {"", false},
      // Not URLs at all.
      {"https://games.example/placelauncher\x01", false},
      {"https://games.example/place\tlauncher", false},
      {"https://games.example/placelauncher%zz", false},
      {"https://games.example/placelauncher%4", false},
      {"https://games.example/placelauncher#%", false},
      {"https://games.example:80x/placelauncher", false},
      {"https://games example/placelauncher", false},
      {"https://[::1/placelauncher", false},
      {"https://us er@games.example/placelauncher", false},
      {"://games.example/placelauncher", false},
      {"a:b:c/placelauncher", false},  // scheme "a", opaque: no path
  };
  for (const Case& c : cases) EXPECT_EQ(isPlaceLauncherURL(c.ref), c.want) << c.ref;
}

TEST(UrlPath, DecodedPathOfEachForm) {
  struct Case {
    const char* ref;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"https://h:8080/a%20b/c?q=%zz", "/a b/c"},  // the query is not checked here
      {"https://[::1]:443/x", "/x"},
      {"https://[fe80::1%25eth0]/x", "/x"},
      {"http:///x", "/x"},
      {"///x", "///x"},
      {"x/y", "x/y"},
      {"https://h", ""},
      {"https://h/%C3%A9", "/\xC3\xA9"},
      {"https://h%41/x", nullptr},  // ASCII may not be escaped in a host
      {"https://h%C3%A9/x", "/x"},
      {"a:b/c", ""},              // scheme "a", opaque
      {"1a:b/c", nullptr},        // no scheme; colon in the first segment
      {"https://h/a\x7f", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> p = urlPath(c.ref);
    if (c.path == nullptr) {
      EXPECT_FALSE(p) << c.ref;
    } else {
      ASSERT_TRUE(p) << c.ref << ": " << p.error().message();
      EXPECT_EQ(*p, c.path) << c.ref;
    }
  }
}

TEST(DecodePlaceLauncherResp, Table) {
  struct Case {
    std::string body = {};
    bool ok;
    int64_t status = 0;
    std::string join = {};
    std::optional<std::string> message = {};
  } cases[] = {
      {R"({"status":2,"joinScriptUrl":"https://j/x","message":"ok"})", true, 2, "https://j/x", "ok"},
      {R"({"STATUS":1,"JoinScriptUrl":"J","MESSAGE":"m","other":[1,{"status":"x"}]})", true, 1, "J", "m"},
      {"{\"\xC5\xBFtatus\":3}", true, 3, "", std::nullopt},  // long s upper-cases to S
      {"{\"jo\xC4\xB1nScriptUrl\":\"J\"}", true, 0, "J", std::nullopt},
      {R"({"stat":2,"joinscript":"J"})", true, 0, "", std::nullopt},
      {"{}", true, 0, "", std::nullopt},
      {"null", true, 0, "", std::nullopt},
      {" \r\n{\"status\":null,\"joinScriptUrl\":null,\"message\":null}", true, 0, "", std::nullopt},
      {R"({"status":2,"status":null})", true, 2, "", std::nullopt},  // null leaves what is there
      {R"({"message":"a","message":5})", true, 0, "", std::nullopt},  // not a string: no message
      {R"({"message":{"text":"x"}})", true, 0, "", std::nullopt},
      {R"({"status":-9223372036854775808})", true, INT64_MIN, "", std::nullopt},
      {R"({"status":9223372036854775807})", true, INT64_MAX, "", std::nullopt},
      {R"({"status":-0})", true, 0, "", std::nullopt},
      // Only the first value is read.
      {R"({"status":2,"joinScriptUrl":"J"} trailing {"status":3)", true, 2, "J", std::nullopt},
      {R"({"status":2}{"status":3})", true, 2, "", std::nullopt},
      {"{\"status\":1}\n\xFF\xFE garbage", true, 1, "", std::nullopt},
      // Bytes that are not UTF-8 read as U+FFFD, in values and keys alike.
      {"{\"status\":3,\"message\":\"caf\xE9 \xC0\xAF!\"}", true, 3, "", "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"{\"status\":2,\"joinScriptUrl\":\"https://j/\xE2\x9C\"}", true, 2, "https://j/\xEF\xBF\xBD", std::nullopt},
      {"{\"st\xE1tus\":2}", true, 0, "", std::nullopt},
      // Failures.
      {"", false},
      {"   ", false},
      {"[]", false},
      {"[{\"status\":2}]", false},
      {"2", false},
      {R"("status")", false},
      {"true", false},
      {R"({"status":"2"})", false},
      {R"({"status":1.5})", false},
      {R"({"status":2.0})", false},
      {R"({"status":1e2})", false},
      {R"({"status":9223372036854775808})", false},
      {R"({"status":-9223372036854775809})", false},
      {R"({"status":true})", false},
      {R"({"status":{}})", false},
      {R"({"status":[2]})", false},
      {R"({"joinScriptUrl":5})", false},
      {R"({"joinScriptUrl":{"u":"x"}})", false},
      {R"({"status":2,"joinScriptUrl":"J")", false},  // cut short
      {R"({"status":2,})", false},
      {"<html>503</html>", false},
      {"\xEF\xBB\xBF{\"status\":2}", false},  // a byte-order mark is no JSON
  };
  for (const Case& c : cases) {
    Result<placeLauncherResp> r = decodePlaceLauncherResp(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body << (r ? "" : ": " + r.error().message());
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    EXPECT_EQ(r->Status, c.status) << c.body;
    EXPECT_EQ(r->JoinScriptURL, c.join) << c.body;
    EXPECT_EQ(r->Message, c.message) << c.body;
  }
}

// Plays a script of outcomes, one per GET, and logs requests and pauses in
// one sequence so their order can be checked.
class ScriptedClient : public HttpClient {
 public:
  struct Outcome {
    std::string transportError;  // set: no reply
    long status = 200;
    std::string body = {};
  };
  std::deque<Outcome> script;
  Outcome last{"", 200, R"({"status":1})"};  // once the script has run out
  std::vector<std::string> events;

  HttpResult get(std::string_view url, const HttpHandler& handler, const HttpRequest&) override {
    events.push_back("GET " + std::string(url));
    Outcome o = last;
    if (!script.empty()) {
      o = script.front();
      script.pop_front();
    }
    if (!o.transportError.empty()) return {std::nullopt, Error(o.transportError)};
    HttpResponse head{o.status, std::to_string(o.status) + (o.status == 200 ? " OK" : " Service Unavailable"),
                      static_cast<int64_t>(o.body.size())};
    if (!handler.onResponse(head)) return {head, std::nullopt};
    // Byte by byte, so a reader that stops early is seen to stop.
    for (size_t i = 0; i < o.body.size(); ++i) {
      ++bytesHanded;
      if (auto e = handler.onData(std::string_view(o.body).substr(i, 1))) return {head, *e};
    }
    return {head, std::nullopt};
  }
  PauseFunction pause() {
    return [this] { events.push_back("pause"); };
  }
  size_t bytesHanded = 0;
};

const std::string plURL = "https://games.example/Game/PlaceLauncher.ashx?placeId=1";
const std::string GET = "GET " + plURL;

TEST(ResolveJoinScript, ThreeFailedAttemptsPauseAfterEachAndWrapTheThird) {
  ScriptedClient http;
  http.script = {{"first"}, {"second"}, {"third"}};
  Result<std::string> r = resolveJoinScript(http, plURL, {}, http.pause());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PlaceLauncher request failed: third");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "third");
  EXPECT_EQ(http.events, (std::vector<std::string>{GET, "pause", GET, "pause", GET, "pause"}));
}

TEST(ResolveJoinScript, FailedAttemptThenReadyPausesOnce) {
  ScriptedClient http;
  http.script = {{"refused"}, {"", 200, R"({"status":2,"joinScriptUrl":"https://j/join?a=1"})"}};
  testing::internal::CaptureStdout();
  Result<std::string> r = resolveJoinScript(http, plURL, {}, http.pause());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Join script: https://j/join?a=1\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "https://j/join?a=1");
  EXPECT_EQ(http.events, (std::vector<std::string>{GET, "pause", GET}));
}

TEST(ResolveJoinScript, AttemptCounterStartsAgainAtEveryPoll) {
  ScriptedClient http;
  http.script = {{"a"}, {"b"}, {"", 200, R"({"status":1})"}, {"c"}, {"d"},
                 {"", 200, R"({"status":2,"joinScriptUrl":"J"})"}};
  std::vector<std::string> shown;
  testing::internal::CaptureStdout();
  Result<std::string> r = resolveJoinScript(
      http, plURL, [&](std::string_view t) { shown.emplace_back(t); }, http.pause());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(shown, std::vector<std::string>{"Waiting for the game server to start... (1)"});
  EXPECT_EQ(http.events.size(), 6u + 5u);  // six requests, five pauses
}

TEST(ResolveJoinScript, NeverReadyTimesOutAfterSixtyPolls) {
  for (bool withCallback : {true, false}) {
    ScriptedClient http;
    std::vector<std::string> shown;
    StatusCallback cb;
    if (withCallback) cb = [&](std::string_view t) { shown.emplace_back(t); };
    Result<std::string> r = resolveJoinScript(http, plURL, cb, http.pause());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "timed out waiting for the game server to start");
    ASSERT_EQ(http.events.size(), 120u);
    EXPECT_EQ(http.events[118], GET);
    EXPECT_EQ(http.events[119], "pause");  // the 60th pause comes before the error
    if (withCallback) {
      ASSERT_EQ(shown.size(), 60u);
      for (int n = 1; n <= 60; ++n)
        EXPECT_EQ(shown[n - 1], "Waiting for the game server to start... (" + std::to_string(n) + ")");
    }
  }
}

TEST(ResolveJoinScript, NoRequestForEmptyOrPlainScripts) {
  ScriptedClient http;
  Result<std::string> empty = resolveJoinScript(http, "", {}, http.pause());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no game start script was provided");
  for (const char* s : {"https://games.example/join.ashx?placelauncher=1", "not a url\x01",
                        "https://games.example/%zzplacelauncher"}) {
    testing::internal::CaptureStdout();
    Result<std::string> r = resolveJoinScript(http, s, {}, http.pause());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s);
  }
  EXPECT_TRUE(http.events.empty());
}

TEST(ResolveJoinScript, ServerTextIsCutForTheStatusLineAndTheLog) {
  ScriptedClient http;
  const std::string longUrl = "https://j/" + std::string(400, 'u');
  http.script = {{"", 200, R"({"status":3,"message":"Server\r\nfull\u001b[0m )" + std::string(300, 'x') + "\"}"},
                 {"", 200, R"({"status":2,"joinScriptUrl":")" + longUrl + "\"}"}};
  Result<std::string> rejected = resolveJoinScript(http, plURL, {}, http.pause());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(),
            "the game request was rejected: Serverfull[0m " + std::string(186, 'x') + "...");
  testing::internal::CaptureStdout();
  Result<std::string> r = resolveJoinScript(http, plURL, {}, http.pause());
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, longUrl);  // the client gets it whole
  EXPECT_EQ(printed, "Join script: " + longUrl.substr(0, 200) + "...\n");
}

TEST(ResolveJoinScript, ReadingStopsAfterTheFirstValue) {
  ScriptedClient http;
  const std::string value = R"({"status":2,"joinScriptUrl":"J"})";
  http.script = {{"", 200, value + std::string(100000, ' ') + "x"}};
  testing::internal::CaptureStdout();
  Result<std::string> r = resolveJoinScript(http, plURL, {}, http.pause());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "J");
  EXPECT_EQ(http.bytesHanded, value.size());
}

}  // namespace
}  // namespace quastel
