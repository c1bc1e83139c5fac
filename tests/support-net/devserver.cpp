/*
 * Runs the setup server as a child process and steers it over HTTPS. start() makes a temporary
 * folder for the files the two sides exchange, starts the script and polls the info file for the
 * ports and certificates the rest relies on. The test's own traffic goes through clients from
 * client(), while control_ carries the requests under /_control/ that set faults, read counters
 * and ask for shutdown. stop() undoes a start at whatever point it got to, so start() calls it
 * first and the destructor calls it last.
 */
#include "support-net/devserver.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/paths.h"
#include "support/child_process.h"
#include "support/host_paths.h"

namespace quastel::test {

namespace {

// A text or a whole-number field of the server's info file: "" or 0 where
// it is missing or of another type.
std::string textField(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

int numberField(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// A file that cannot be opened reads as an empty string. The wait in start() takes that as "not
// written yet", and a missing log adds nothing to an error text.
std::string readWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

struct DevServer::Process {
  ChildProcess server;
};

// Constructor and destructor are defined here because process_ points to Process, which is
// incomplete in the header, and unique_ptr needs the whole type to delete it.
DevServer::DevServer() = default;

DevServer::~DevServer() { stop(); }

// Failures before the process exists return at once and leave infoDir_ in place; the next stop(),
// at the latest the destructor's, removes it.
Status DevServer::start(const std::filesystem::path& root, const DevServerOptions& options) {
  stop();
  std::error_code ec;
  std::random_device rd;
  // The random number keeps tests that run at the same time out of each other's folder.
  infoDir_ = std::filesystem::temp_directory_path(ec) / ("quastel-devserver-" + std::to_string(rd()));
  std::filesystem::create_directories(infoDir_, ec);
  if (ec) return pathError("mkdir", infoDir_, ec);
  const auto infoFile = infoDir_ / "info.json";

  Result<std::string> rootArg = unixPath(root);
  if (!rootArg) return rootArg.error();
  Result<std::string> infoArg = unixPath(infoFile);
  if (!infoArg) return infoArg.error();
  Result<std::string> logArg = unixPath(infoDir_ / "server.log");
  if (!logArg) return logArg.error();
  // Port 0 lets the system pick a free port, so the real number is known only from the info file.
  std::vector<std::string> args{QUASTEL_DEVSERVER_SCRIPT, "--log-file", *logArg, "--root", *rootArg, "--port", "0",
                                "--info-file", *infoArg, "--cert-dir", QUASTEL_DEVSERVER_CERT_DIR,
                                "--max-lifetime", std::to_string(options.maxLifetimeSeconds)};
  if (options.plainHttp) args.insert(args.end(), {"--http-port", "0"});
  if (options.verbose) args.push_back("--verbose");
  if (!options.ranges.empty()) args.insert(args.end(), {"--ranges", options.ranges});
  // A JSON text the server reads from a file of its own: `flag` and the
  // file's Unix path, nothing when the text is empty.
  auto passFile = [&](const char* flag, const char* name, const std::string& text) -> Status {
    if (text.empty()) return {};
    const auto file = infoDir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the server is started with its path.
    std::ofstream(file, std::ios::binary) << text;
    Result<std::string> arg = unixPath(file);
    if (!arg) return arg.error();
    args.insert(args.end(), {flag, *arg});
    return {};
  };
  if (Status s = passFile("--faults", "faults.json", options.faults); !s) return s;
  // Without a Unix process id the flag is left out, and the lifetime limit above still ends the
  // server.
  if (std::optional<int> pid = unixProcessId())
    args.insert(args.end(), {"--parent-pid", std::to_string(*pid)});
  if (Status s = passFile("--placelauncher-script", "placelauncher.json", options.placeLauncherScript); !s)
    return s;

  // The server always runs natively, also for a test under Wine.
  Result<ChildProcess> spawned = ChildProcess::startHostProgram(QUASTEL_DEVSERVER_PYTHON, args);
  if (!spawned) return spawned.error();
  process_ = std::make_unique<Process>(std::move(*spawned));

  // The first start makes the certificates, which takes a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string info;
  for (;;) {
    // The info file is looked at before the process, so a server that wrote its error and then
    // ended is reported by that error. An existing but empty file counts as not ready, and the
    // loop goes on.
    if (std::filesystem::exists(infoFile, ec)) {
      info = readWhole(infoFile);
      if (!info.empty()) break;
    }
    // For a child that is not tracked exited() stays false, so there only the info file or the
    // deadline ends the loop.
    if (process_->server.exited()) {
      // Only the process is dropped here: stop() would delete the folder with server.log, which
      // the message below reads.
      process_.reset();
      return Error("devserver ended before it listened: " + readWhole(infoDir_ / "server.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      return Error("devserver did not start listening within 120 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With exceptions turned off, text that is not JSON gives a discarded value, which the
  // is_object() test catches too.
  const nlohmann::json fields = nlohmann::json::parse(info, nullptr, false);
  if (!fields.is_object()) {
    stop();
    return Error("devserver wrote an info file that is not a JSON object: " + info);
  }
  if (fields.contains("error")) {
    stop();
    return Error("devserver failed to start: " + textField(fields, "error"));
  }
  port_ = numberField(fields, "port");
  httpPort_ = numberField(fields, "httpPort");
  otherCaPort_ = numberField(fields, "otherCaPort");
  wrongHostPort_ = numberField(fields, "wrongHostPort");
  caPem_ = textField(fields, "caPem");
  otherCaPem_ = textField(fields, "otherCaPem");
  // numberField() and textField() give 0 and "" for a missing field, so this also covers fields of
  // the wrong type. The other ports may stay 0.
  if (!port_ || caPem_.empty()) {
    stop();
    return Error("devserver wrote an info file without port or CA: " + info);
  }
  auto client = HttpClient::create({caPem_});
  if (!client) {
    stop();
    return client.error();
  }
  control_ = *client;
  return {};
}

// Asks the server to end, waits up to 5 s and kills it if it has not. Calling it again, or before
// any start, does no harm, since each step checks what is there.
void DevServer::stop() {
  if (process_) {
    // start() sets control_ last, so a start that failed to make its client comes here with a port
    // and a CA but no client. One more try is made so that the server can still be asked to end.
    if (!control_ && port_ && !caPem_.empty()) {
      auto client = HttpClient::create({caPem_});
      if (client) control_ = *client;
    }
    if (control_ && port_) (void)control("shutdown");
    // wait() gives an optional exit code, so an exit with code 0 still counts as ended; only an
    // empty answer leads to kill().
    if (!process_->server.wait(std::chrono::seconds(5))) process_->server.kill();
    process_.reset();
  }
  control_.reset();
  if (!infoDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(infoDir_, ec);
    infoDir_.clear();
  }
  // Zeroed ports keep a later start that fails early from sending its shutdown request to the old
  // server's port.
  port_ = httpPort_ = otherCaPort_ = wrongHostPort_ = 0;
}

std::string DevServer::host() const { return sformat("localhost:%d", port_); }
std::string DevServer::otherCaHost() const { return sformat("localhost:%d", otherCaPort_); }
std::string DevServer::wrongHostHost() const { return sformat("localhost:%d", wrongHostPort_); }
std::string DevServer::url(std::string_view path) const {
  return sformat("https://localhost:%d%s", port_, path);
}
std::string DevServer::httpUrl(std::string_view path) const {
  return sformat("http://localhost:%d%s", httpPort_, path);
}

std::shared_ptr<HttpClient> DevServer::client() const { return makeTestClient(caPem_); }

SetupServer DevServer::setupServer() const { return SetupServer{host(), client()}; }

// Sends one control request and returns the reply's body; a transport error or a status other than
// 200 becomes an Error. For requestCount("/version") the query is "path=%2Fversion" and the URL
// ends in "/_control/count?path=%2Fversion".
Result<std::string> DevServer::control(std::string_view what, std::string_view query) {
  if (!control_) return Error("devserver is not running");
  std::string u = url(sformat("/_control/%s", what));
  if (!query.empty()) u += sformat("?%s", query);
  HttpClient::TextResult r = control_->getText(u);
  if (r.error) return *r.error;
  if (r.reply->response.status != 200)
    return Error(sformat("devserver %s: %s", what, r.reply->response.statusText));
  return r.reply->body;
}

Result<int> DevServer::controlNumber(std::string_view what, std::string_view query) {
  Result<std::string> r = control(what, query);
  if (!r) return r.error();
  return std::stoi(*r);
}

// The JSON travels as a query value, so it is encoded: a bare & or # in it would cut it short.
Status DevServer::setFaults(std::string_view json) {
  Result<std::string> r = control("faults", "json=" + percentEncode(json));
  if (!r) return r.error();
  return {};
}

Status DevServer::setPlaceLauncherScript(std::string_view json) {
  Result<std::string> r = control("placelauncher", "json=" + percentEncode(json));
  if (!r) return r.error();
  return {};
}

Status DevServer::release() {
  Result<std::string> r = control("release");
  if (!r) return r.error();
  return {};
}

Status DevServer::reset() {
  Result<std::string> r = control("reset");
  if (!r) return r.error();
  return {};
}

Result<int> DevServer::connectionCount() { return controlNumber("connections", {}); }

Result<int> DevServer::requestCount(std::string_view path) {
  return controlNumber("count", "path=" + percentEncode(path));
}

Result<int> DevServer::pausedCount(std::string_view path) {
  return controlNumber("paused", "path=" + percentEncode(path));
}

Result<std::string> DevServer::stats() { return control("stats"); }

Status DevServer::replaceFile(std::string_view path, std::string_view withName) {
  std::string query = "path=" + percentEncode(path);
  if (!withName.empty()) query += "&with=" + percentEncode(withName);
  Result<std::string> r = control("replace", query);
  if (!r) return r.error();
  return {};
}

Result<std::string> DevServer::transfers(std::string_view path) {
  return control("transfers", path.empty() ? std::string() : "path=" + percentEncode(path));
}

std::shared_ptr<HttpClient> makeTestClient(const std::string& caPem) {
  auto client = HttpClient::create({caPem});
  if (!client) {
    ADD_FAILURE() << "cannot make an HTTP client: " << client.error().message();
    // ADD_FAILURE marks the test as failed but does not leave it, so callers can get a null client
    // and must check before using it.
    return nullptr;
  }
  return *client;
}

SetupServer makeSetupServer(const std::string& host, const std::string& caPem) {
  return SetupServer{host, makeTestClient(caPem)};
}

std::string percentEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned because std::isalnum must not get a negative value and the shift
  // below has to give an index from 0 to 15. "/" is 0x2F, so 2 and 15 pick "%2F"; a character of
  // several UTF-8 bytes becomes one group for each byte.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quastel::test
