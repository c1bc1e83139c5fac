// The local setup server (tools/devserver) as a test fixture: a real HTTPS
// server on loopback with a test CA, started on a free port for one test and
// stopped with it. The same fixture serves the native tests and the Windows
// tests under Wine, where the server runs as a native Linux process started
// through CreateProcessW.
//
// Faults and the PlaceLauncher script are JSON texts in the server's own
// format (see tools/devserver/devserver.py), e.g.
//   server.setFaults(R"({"/version": {"status": 404}})");
//   server.setPlaceLauncherScript(R"([{"json": {"status": 1}},
//                                     {"json": {"status": 2, "joinScriptUrl": "x"}}])");
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"
#include "net/setup_server.h"

namespace quastel::test {

struct DevServerOptions {
  // Also listen on plain HTTP (httpUrl()).
  bool plainHttp = false;
  // The server ends by itself after this long, so nothing outlives a
  // crashed test for long.
  int maxLifetimeSeconds = 600;
  // Initial PlaceLauncher script (JSON array), empty for none.
  std::string placeLauncherScript;
  // Log every request on the server's standard error.
  bool verbose = false;
  // How store files answer byte ranges where no fault says otherwise
  // (--ranges): "normal" when empty (several ranges in one request as nginx
  // answers them), "none", "whole", "shifted", "wrongTotal", or one of the
  // single-range servers "single200", "single400", "single416", "single501".
  std::string ranges;
  // Faults from the start (--faults, JSON as setFaults takes it); reset()
  // returns to them.
  std::string faults;
};

class DevServer {
 public:
  DevServer();
  ~DevServer();  // stop()
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Serves the files of `root` at their paths (root/version -> /version).
  // Returns once the server listens.
  Status start(const std::filesystem::path& root, const DevServerOptions& options = {});
  void stop();

  int port() const { return port_; }

  std::string host() const;  // "localhost:PORT": a setupHost
  // "localhost:PORT" of the listener whose certificate comes from an
  // unrelated CA, and of the one whose certificate is for wrong-host.invalid.
  std::string otherCaHost() const;
  std::string wrongHostHost() const;
  // "https://localhost:PORT" + path (path starts with "/").
  std::string url(std::string_view path) const;
  std::string httpUrl(std::string_view path) const;

  const std::string& caPem() const { return caPem_; }       // trusts port()
  const std::string& otherCaPem() const { return otherCaPem_; }

  // A fresh HttpClient that trusts caPem() (its own connections).
  std::shared_ptr<HttpClient> client() const;
  // host() with a fresh client(): what the stages take.
  SetupServer setupServer() const;

  // Replaces all faults: {"/path": {"status": 500}, ...}; "{}" clears them.
  Status setFaults(std::string_view json);
  Status clearFaults() { return setFaults("{}"); }
  // Replaces the PlaceLauncher script and starts it from its first reply.
  Status setPlaceLauncherScript(std::string_view json);
  // Lets replies held by "pauseAfter" go on.
  Status release();
  // Faults back to DevServerOptions::faults; clears script, counters and the
  // transfer log.
  Status reset();
  // Writes the store file `path` anew now: with the bytes of the store file
  // `withName`, or (empty) with its own bytes, the middle one changed. Its
  // ETag and Last-Modified change. The fault "replaceAfter" does it after N
  // requests of the path.
  Status replaceFile(std::string_view path, std::string_view withName = {});

  // Connections that carried at least one non-control request.
  Result<int> connectionCount();
  // Requests for a path (without the query) so far.
  Result<int> requestCount(std::string_view path);
  // Replies of the path that are held by "pauseAfter" right now or were.
  Result<int> pausedCount(std::string_view path);
  // The server's counters as JSON.
  Result<std::string> stats();
  // The transfer log of a path (empty: of all), a JSON array, oldest first:
  // {"n", "connection", "method", "path", "range", "ifRange", "status",
  //  "contentRange", "headBytes", "bytes", "dropped"}, "bytes" being the
  // body bytes sent.
  Result<std::string> transfers(std::string_view path = {});

 private:
  Result<std::string> control(std::string_view what, std::string_view query = {});
  Result<int> controlNumber(std::string_view what, std::string_view query);

  struct Process;
  std::unique_ptr<Process> process_;
  std::shared_ptr<HttpClient> control_;
  std::filesystem::path infoDir_;
  int port_ = 0, httpPort_ = 0, otherCaPort_ = 0, wrongHostPort_ = 0;
  std::string caPem_, otherCaPem_;
};

// An HttpClient that trusts `caPem` (empty: the system's store); fails the
// test when it cannot be made.
std::shared_ptr<HttpClient> makeTestClient(const std::string& caPem);
// A SetupServer for `host` whose client trusts `caPem`.
SetupServer makeSetupServer(const std::string& host, const std::string& caPem);

// Percent-encodes everything but unreserved characters (for query values).
std::string percentEncode(std::string_view text);

}  // namespace quastel::test
