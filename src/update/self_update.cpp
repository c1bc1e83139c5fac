#include "update/self_update.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/constants.h"
#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "net/signature.h"
#include "update/executable_check.h"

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
  log::printf("Bootstrapper update available: %s -> %s\n", bootstrapperVersion,
              printableText(*offered));
  const std::string assetUrl = server.url(bootstrapperAsset);
  // A build with an update key takes only a signed asset: without a
  // signature of the key's that names the asset nothing is downloaded or
  // written at all.
  Result<std::string> ahead = fetchSignatureAhead(*server.http, server.updateKey, assetUrl);
  if (!ahead) return ahead.takeError();
  const std::string signature = std::move(*ahead);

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

  // What is needed to judge the download once it is complete: its size, its
  // first bytes and, with a key, its signature check, fed as it streams.
  int64_t size = 0;
  std::string head;
  SignatureCheck check;
  HttpHandler handler;
  handler.onResponse = [](const HttpResponse& r) { return r.status == 200; };
  handler.onData = [&](std::string_view chunk) -> std::optional<Error> {
    Status st = file.write(chunk);
    if (!st) return st.takeError();
    size += static_cast<int64_t>(chunk.size());
    if (head.size() < executableHeadBytes)
      head.append(chunk.substr(0, executableHeadBytes - head.size()));
    if (!signature.empty()) check.update(chunk);
    return std::nullopt;
  };
  HttpResult got = server.http->get(assetUrl, handler);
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
  // Only a complete file that can be a program of this platform replaces
  // the running one: an empty body, an error page or the other platform's
  // executable would leave no working bootstrapper behind.
  const ExecutableFormat format = hostExecutableFormat();
  if (size == 0) {
    discard();
    return Error("the downloaded update is empty");
  }
  const std::optional<uint64_t> described = describedFileSize(head, format);
  if (!described) {
    discard();
    return errorf("the downloaded update is not %s", executableFormatName(format));
  }
  if (static_cast<uint64_t>(size) < *described) {
    discard();
    return errorf("the downloaded update is cut short: it has %d bytes, its headers place %d", size, *described);
  }
  if (!signature.empty()) {
    if (Status s = check.verify(signature, server.updateKey); !s) {
      discard();
      return errorf("%s is not signed by the update key: %w", assetUrl, s.error());
    }
  }

  // On the disk before it takes the executable's name: after a power cut the
  // path holds the old program or the whole new one.
  if (Status synced = file.sync(); !synced) {
    discard();
    return synced;
  }

  // The renames wait out a virus scanner's look at the new file (Windows).
  (void)files::removeFile(oldPath);
  if (Status moved = files::renameWaiting(*exe, oldPath, true); !moved) {
    discard();
    return moved;
  }
  if (Status placed = files::renameWaiting(newPath, *exe, true); !placed) {
    (void)file.close();
    (void)files::renameWaiting(oldPath, *exe, true);  // put the previous executable back
    (void)files::removeFile(newPath);
    return placed;
  }
  (void)files::syncFolder(exe->parent_path());
  log::printf("Bootstrapper updated to %s\n", printableText(*offered));
  return {};
}

}  // namespace quastel
