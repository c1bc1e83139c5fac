#include "update/self_update.h"

#include <optional>

#include "core/constants.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"

namespace quastel {

namespace {

Error inUseError(const fs::path& exe, Error cause) {
  return errorf("another bootstrapper is updating %s right now: %w", exe, cause);
}

}  // namespace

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
  // ".new" becomes the executable, so it gets executable bits. It is held
  // until the renames are done, so that no other bootstrapper opens (and
  // truncates) it in between; the system lets go of it when its holder dies,
  // so a ".new" left by a killed run is free again.
  auto opened = files::holdExclusive(newPath, {.mode = 0755, .truncate = true});
  if (!opened) {
    if (files::heldElsewhere(opened.error())) return inUseError(*exe, opened.takeError());
    return opened.takeError();
  }
  files::File file = std::move(*opened);
  auto discard = [&] {
    (void)file.close();
    (void)files::removeFile(newPath);
  };

  HttpHandler handler;
  handler.onResponse = [](const HttpResponse& r) { return r.status == 200; };
  handler.onData = [&](std::string_view chunk) -> std::optional<Error> {
    Status st = file.write(chunk);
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

  (void)files::removeFile(oldPath);
  if (Status moved = files::rename(*exe, oldPath, true); !moved) {
    discard();
    return moved;
  }
  if (Status placed = files::rename(newPath, *exe, true); !placed) {
    (void)file.close();
    (void)files::rename(oldPath, *exe, true);  // put the previous executable back
    (void)files::removeFile(newPath);
    return placed;
  }
  log::printf("Bootstrapper updated to %s\n", *offered);
  return {};
}

}  // namespace quastel
