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
#include "game/clientlaunchcalls.h"
#include "game/placelauncher.h"
#include "install/client_install.h"
#include "install/version_store.h"

namespace quastel {

namespace cl = clientlaunchcalls;

namespace {

// Starts the client and lets go of it: it is never waited for.
Status startAndLetGo(const cl::ProcessDescription& desc) {
  Result<processes::Process> client = processes::start(desc);
  if (!client) return errorf("failed to start client: %w", client.error());
  if (!client->valid()) return Error("process started but process handle is nil");
  if (Status released = client->release(); !released)
    return errorf("started client but failed to detach (release): %w", released.error());
  return {};
}

}  // namespace

void pruneClientLogs(const fs::path& appDir) {
  struct Log {
    fs::path path;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Log> logs;
  Result<std::vector<files::FolderEntry>> entries = files::listFolder(appDir);
  if (!entries) return;
  for (const files::FolderEntry& e : *entries) {
    if (e.name.size() >= 11 && e.name.starts_with("client-") && e.name.ends_with(".log"))
      logs.push_back({appDir / fromUtf8(e.name), std::nullopt});
  }
  if (logs.size() <= keptClientLogs) return;

  // Times are read once, so the order is a consistent one; a log whose time
  // cannot be read counts as the oldest.
  for (Log& l : logs) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(files::longPath(l.path), ec);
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
  if (fs::status(files::longPath(exe), ec).type() == fs::file_type::not_found)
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
    joined += printableText(args[i]);  // the join script comes from a server
  }
  log::printf("Launching client with command:\n%s %s\n", exe, joined);

  cl::ProcessDescription desc;
  desc.program = exe;
  desc.args = std::move(args);
  cl::SetupProcAttr(desc);
  desc.dir = clientFolder;
  const processes::NativeHandle nullDevice = desc.in.handle;

  // An installation may be replacing the version folder meanwhile (another
  // run, while the join script was awaited): the client is looked for again
  // and started under the install lock, so it starts out of a whole folder
  // or is reported missing, never out of one half removed. Its running
  // process then keeps the folder (an old version in use is kept).
  bool waited = false;
  Result<files::File> lock = holdInstallLock(appDir, [&] {
    waited = true;
    if (status) status("Waiting for another installation to finish...");
  });
  if (!lock) {
    processes::closeHandle(nullDevice);
    return lock.takeError();
  }
  if (waited && status) status("Starting Quastel...");
  if (fs::status(files::longPath(exe), ec).type() == fs::file_type::not_found) {
    processes::closeHandle(nullDevice);
    return errorf("client executable not found: %s", exe);
  }

  pruneClientLogs(appDir);
  // Without a log the client writes to the null device, and nothing is said.
  // Others may read the log while the client writes it.
  Result<files::File> log =
      files::createNew(appDir, "client-", ".log", {.sharedReadWrite = true});
  if (log) desc.out = desc.err = processes::Stream::of(log->nativeHandle());

  Status started = startAndLetGo(desc);
  // The child holds its own copies; ours are of no further use (the log
  // closes with its File).
  processes::closeHandle(nullDevice);
  return started;
}

}  // namespace quastel
