#include "game/client_launch.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "game/client_launch_platform.h"
#include "game/clientlaunchcalls.h"
#include "game/placelauncher.h"
#include "install/version_store.h"

namespace quastel {

namespace cl = clientlaunchcalls;

void pruneClientLogs(const fs::path& appDir) {
  struct Log {
    fs::path path;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Log> logs;
  std::error_code ec;
  fs::directory_iterator it(appDir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = toUtf8(it->path().filename());
    if (name.size() >= 11 && name.starts_with("client-") && name.ends_with(".log"))
      logs.push_back({it->path(), std::nullopt});
  }
  if (ec || logs.size() <= keptClientLogs) return;

  // Times are read once, so the order is a consistent one; a log whose time
  // cannot be read counts as the oldest.
  for (Log& l : logs) {
    const fs::file_time_type t = fs::last_write_time(l.path, ec);
    if (!ec) l.time = t;
  }
  std::stable_sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) {
    if (!a.time || !b.time) return a.time.has_value() && !b.time.has_value();
    return *a.time > *b.time;
  });
  for (size_t i = keptClientLogs; i < logs.size(); ++i) (void)files::removeFile(logs[i].path);
}

Status launchClient(const SetupServer& server, const fs::path& appDir, std::string_view /*lane*/,
                    std::string_view clientExe, const StatusCallback& status,
                    const LaunchOptions& options, std::chrono::milliseconds joinScriptDelay) {
  Result<std::string> version = getLatestClientVersion(server);
  if (!version) return errorf("failed to get latest version: %w", version.error());

  const std::string year = options.ClientYear.empty() ? std::string(clientYears.front())
                                                      : options.ClientYear;
  const fs::path clientFolder = clientDir(appDir, *version, year).lexically_normal();
  const fs::path exe = (clientFolder / fromUtf8(clientExe)).lexically_normal();
  // The version names one folder and the year ends one folder name; anything
  // else names no installed client, and nothing outside the store is looked at.
  if (!isPlainFolderName(*version) || year.find_first_of("\\/") != std::string::npos)
    return errorf("client executable not found: %s", exe);
  std::error_code ec;
  if (fs::status(exe, ec).type() == fs::file_type::not_found)
    return errorf("client executable not found: %s", exe);

  std::vector<std::string> args;
  if (options.LaunchMode == "play") {
    if (!server.http) return Error("no HTTP client");
    Result<std::string> join = resolveJoinScript(*server.http, options.Script, status,
                                                 joinScriptDelay);
    if (!join) return join.takeError();
    args = {"--url", std::move(*join)};
  }

  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += args[i];
  }
  log::printf("Launching client with command:\n%s %s\n", exe, joined);

  cl::ProcessDescription desc;
  desc.Program = exe;
  desc.Args = std::move(args);
  cl::SetupProcAttr(desc);
  desc.Dir = clientFolder;
  const cl::FileHandle nullDevice = desc.Attr.Stdin;

  pruneClientLogs(appDir);
  const cl::FileHandle logFile = detail::createClientLog(appDir);
  if (logFile != cl::noFile) desc.Attr.Stdout = desc.Attr.Stderr = logFile;

  Status started = detail::startClient(desc);
  // The child holds its own copies; ours are of no further use.
  detail::closeFile(logFile);
  detail::closeFile(nullDevice);
  return started;
}

}  // namespace quastel
