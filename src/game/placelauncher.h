// Join-script resolution. A script reference whose path names a PlaceLauncher
// endpoint stands for "start or find a game server": the endpoint is polled
// until it says the server is ready and hands out the join script URL, or
// rejects the request, or the waiting runs out. Any other reference is the
// join script itself and passes through untouched.
//
// Everything runs on the caller's task and blocks it; the waits are
// parameters only so that tests need not sit through them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/callbacks.h"
#include "core/constants.h"
#include "core/error.h"
#include "net/http_client.h"

namespace quastel {

// Transport failures tolerated within one request, and answers "still
// starting" tolerated before giving up.
inline constexpr int placeLauncherAttempts = 3;
inline constexpr int placeLauncherPolls = 60;
// The most of a reply that is read (after gzip decoding): a JSON value that
// has not ended by then fails the request as an invalid response.
inline constexpr size_t maxPlaceLauncherReply = size_t{1} << 20;

// The endpoint's JSON reply. A key the reply lacks keeps its zero value.
struct placeLauncherResp {
  int64_t Status = 0;          // 1 starting, 2 ready, anything else rejected
  std::string JoinScriptURL;   // read only with status 2
  // "message", kept only when it is a JSON string; any other JSON value is
  // accepted and counts as no message.
  std::optional<std::string> Message;
};

// Decodes the first JSON value of `body`; what follows it is never looked at.
// Ill-formed UTF-8 in it reads as U+FFFD.
// Keys match exactly or else regardless of letter case; "status" must be an
// integer that fits 64 bits, "joinScriptUrl" a string, either may be null.
Result<placeLauncherResp> decodePlaceLauncherResp(std::string_view body);

// True when the reference parses as a URL and its decoded path contains
// "placelauncher" in any letter case.
bool isPlaceLauncherURL(std::string_view script);

// How the resolution pauses; the program sleeps placeLauncherDelay.
using PauseFunction = std::function<void()>;

// One request with its retries: each transport failure is followed by a
// pause, the third by the error.
Result<placeLauncherResp> placeLauncherGet(HttpClient& http, std::string_view url,
                                           const PauseFunction& pause);

// The whole resolution. `status` may be empty.
Result<std::string> resolveJoinScript(HttpClient& http, std::string_view script,
                                      const StatusCallback& status,
                                      std::chrono::milliseconds delay = placeLauncherDelay);
Result<std::string> resolveJoinScript(HttpClient& http, std::string_view script,
                                      const StatusCallback& status, const PauseFunction& pause);

}  // namespace quastel
