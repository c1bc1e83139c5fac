#include "update/self_update.h"

#include <optional>

#include "core/constants.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "update/self_update_file.h"

namespace quastel {

namespace selfupdate {

Error inUseError(const fs::path& exe, Error cause) {
  return errorf("another bootstrapper is updating %s right now: %w", exe, cause);
}

}  // namespace selfupdate

using namespace selfupdate;

Status maybeSelfUpdate(const SetupServer& server, std::string_view, std::string_view) {
  return maybeSelfUpdateWith(server, [] { return executablePath(); });
}

Status maybeSelfUpdateAt(const SetupServer& server, const fs::path& exePath) {
  return maybeSelfUpdateWith(server, [&]() -> Result<fs::path> { return exePath; });
}

Status maybeSelfUpdateWith(const SetupServer& server,
                           const std::function<Result<fs::path>()>& exePath) {
  auto offered = getLatestBootstrapperVersion(server);
  if (!offered) return offered.takeError();
  if (offered->empty() || *offered == bootstrapperVersion) return {};

  auto exe = exePath();
  if (!exe) return exe.takeError();
  log::printf("Bootstrapper update available: %s -> %s\n", bootstrapperVersion, *offered);

  fs::path newPath = *exe, oldPath = *exe;
  newPath += ".new";
  oldPath += ".old";
  auto opened = openNewFile(newPath, *exe);
  if (!opened) return opened.takeError();
  // Held until the renames are done, so that no other bootstrapper opens
  // (and truncates) it in between.
  std::unique_ptr<NewFile> file = std::move(*opened);
  auto discard = [&] {
    file.reset();
    removeFile(newPath);
  };

  HttpHandler handler;
  handler.onResponse = [](const HttpResponse& r) { return r.status == 200; };
  handler.onData = [&](std::string_view chunk) -> std::optional<Error> {
    Status st = file->write(chunk);
    if (!st) return st.takeError();
    return std::nullopt;
  };
  HttpResult got = server.http->get(server.url(bootstrapperAsset), handler);
  if (!got.response) {
    discard();
    return errorf("failed to download update: %w", *got.error);
  }
  if (got.response->status != 200) {
    discard();
    return errorf("update download returned status: %s", got.response->statusText);
  }
  if (got.error) {
    discard();
    return std::move(*got.error);
  }

  removeFile(oldPath);
  if (Status moved = renameFile(*exe, oldPath); !moved) {
    discard();
    return moved;
  }
  if (Status placed = renameFile(newPath, *exe); !placed) {
    file.reset();
    (void)renameFile(oldPath, *exe);  // put the previous executable back
    removeFile(newPath);
    return placed;
  }
  log::printf("Bootstrapper updated to %s\n", *offered);
  return {};
}

}  // namespace quastel
