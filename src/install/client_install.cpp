#include "install/client_install.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "core/file.h"
#include "core/format.h"
#include "core/held_files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "install/delta_moves.h"
#include "install/delta_update.h"
#include "install/install_manifest.h"
#include "install/partial_download.h"
#include "install/version_store.h"
#include "net/signature.h"
#include "zip/unzip.h"
#include "zip/zip_fs.h"

namespace quastel {

namespace {

namespace fs = std::filesystem;

constexpr unsigned dirMode = 0755;
constexpr unsigned versionFileMode = 0644;
// A version file is a short text; anything longer is no version file.
constexpr size_t versionFileLimit = 64 * 1024;

// The names in `dir`, sorted; empty when it cannot be listed.
struct Listed {
  std::string name;
  bool isDir;
};
std::vector<Listed> listSorted(const fs::path& dir) {
  std::vector<Listed> out;
  Result<std::vector<files::FolderEntry>> entries = files::listFolder(dir);
  if (!entries) return {};
  // A link counts as what it points at.
  for (const files::FolderEntry& e : *entries) {
    std::error_code typeEc;
    out.push_back({e.name, e.isLink ? fs::is_directory(files::longPath(dir / fromUtf8(e.name)), typeEc)
                                    : e.isFolder});
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// The version file, on the disk (its name too) before the download starts,
// long before any client folder is put in place beside it.
Status writeVersionFile(const fs::path& dir, std::string_view version) {
  return files::writeWholeFileDurably(dir / versionFileName, version, {.mode = versionFileMode});
}

// Whether an earlier run left the year's client extracted and flushed in its
// staging folder, only its rename into place refused (the ready marker is
// written last, after everything else is on the disk).
bool stagedReady(const fs::path& appDir, std::string_view version, std::string_view year) {
  std::error_code ec;
  return fs::is_regular_file(files::longPath(clientReadyMarker(appDir, version, year)), ec) &&
         fs::is_directory(files::longPath(clientStagingDir(appDir, version, year)), ec);
}

// Empties the version folder for a fresh install, keeping the version file,
// whatever belongs to the bootstrapper or a launcher, and the ready staging
// folders of `years` with their markers.
void clearVersionDir(const fs::path& appDir, std::string_view version,
                     const std::vector<std::string>& years) {
  const fs::path dir = versionDir(appDir, version);
  std::vector<fs::path> kept;
  for (const std::string& year : years) {
    if (!stagedReady(appDir, version, year)) continue;
    kept.push_back(clientStagingDir(appDir, version, year).filename());
    kept.push_back(clientReadyMarker(appDir, version, year).filename());
    kept.push_back(manifestPath(appDir, version, year).filename());
  }
  for (const auto& entry : listSorted(dir)) {
    if (contains(entry.name, "Bootstrapper") || contains(entry.name, "Launcher") ||
        entry.name == versionFileName ||
        std::find(kept.begin(), kept.end(), fromUtf8(entry.name)) != kept.end())
      continue;
    (void)files::removeTreeWaiting(dir / fromUtf8(entry.name));
  }
}

// Removes the old version folder `dir` (`name` in the store), printing
// `line` with the name first, unless its client is running: then the folder
// is kept whole and marked, for a run after the client has gone.
void removeOldVersion(const fs::path& dir, std::string_view name, std::string_view clientExe,
                      std::string_view line) {
  if (versionInUse(dir, clientExe)) {
    log::filef("Keeping old version %s: its client is running; a later run removes it\n", name);
    if (auto marker = files::createOrTruncate(dir / fromUtf8(pendingRemovalName))) (void)marker->close();
    return;
  }
  log::printf(line, name);
  (void)files::removeTreeWaiting(dir);
}

// The old version folders that an earlier run had to keep, now that their
// clients may have gone.
void removePendingVersions(const fs::path& store, std::string_view latest,
                           std::string_view clientExe) {
  for (const auto& entry : listSorted(store)) {
    if (!entry.isDir) continue;
    fs::path dir = store / fromUtf8(entry.name);
    std::error_code ec;
    if (!fs::exists(files::longPath(dir / fromUtf8(pendingRemovalName)), ec)) continue;
    if (entry.name == latest) {
      // Named the latest again meanwhile: it stays.
      (void)files::removeFile(dir / fromUtf8(pendingRemovalName));
      continue;
    }
    removeOldVersion(dir, entry.name, clientExe, "Removing old version: %s\n");
  }
}

struct Reporter {
  const ProgressCallback& progress;
  void operator()(std::string_view text, float fraction) const {
    if (progress) progress(text, fraction);
  }
};

// The free space check before the files are written: the staging folder's
// file system must hold what is still to come. The message counts what the
// streaming extraction already wrote on both sides, so it reads as the
// client's size against the room there was for it.
struct SpaceCheck {
  std::string_view year;
  fs::path folder;
  std::optional<Error> shortage;  // the check's own error, returned as it is

  Status operator()(uint64_t need, uint64_t written) {
    Result<uint64_t> available = zipfs::freeSpace(folder);
    if (!available) return {};  // unknown: the writes themselves will tell
    if (need <= *available) return {};
    constexpr uint64_t mb = uint64_t{1} << 20;
    shortage = Error(sformat("not enough disk space to install the %s client: need %d MB, %d MB free", year,
                             (need + written + mb - 1) / mb, (*available + written) / mb),
                     std::make_error_code(std::errc::no_space_on_device));
    return *shortage;
  }
};

// Renames the complete, flushed staging folder into place, waiting out a
// scanner's hold (Windows). When the hold outlasts the wait, the staging
// folder stays with its ready marker, so the next run renames it instead of
// downloading the archive again.
Status placeStaged(const fs::path& appDir, std::string_view version, std::string_view year,
                   const Reporter& report) {
  const fs::path staging = clientStagingDir(appDir, version, year);
  const fs::path target = clientDir(appDir, version, year);
  const fs::path marker = clientReadyMarker(appDir, version, year);
  // The clearing step has removed the old client folder already; should it
  // have failed there, the rename below says why. Windows cannot rename a
  // folder onto an existing one.
  (void)files::removeTreeWaiting(target);
  if (Status s = files::renameWaiting(staging, target, false); !s) {
    std::error_code ec;
    if (!fs::exists(files::longPath(marker), ec)) {
      auto ready = files::createOrTruncate(marker, {.mode = versionFileMode});
      Status written = ready ? ready->sync() : Status(ready.error());
      if (ready) (void)ready->close();
      if (written) written = files::syncFolder(versionDir(appDir, version));
      if (!written) (void)files::removeFile(marker);
    }
    return errorf("failed to put the %s client in place (kept for the next run): %w", year,
                  s.error());
  }
  // The rename itself reaches the disk too.
  (void)files::syncFolder(versionDir(appDir, version));
  (void)files::removeFile(marker);
  report(sformat("Installed %s client", year), 1);
  return {};
}

// What one download and extraction of a year's archive came to.
struct Fetched {
  Status status;
  // It failed the signature check or the extraction after the download had
  // continued bytes an earlier run kept: those may be what is damaged.
  bool resumedBroken = false;
};

// Downloads the year's archive (continuing what an earlier run kept) and
// extracts it into the staging folder. The extraction follows the archive
// file while it arrives (StreamingUnzip) and is made whole from the
// complete file after the download. A build with an update key extracts
// nothing before the signature of the whole archive is checked, so it
// extracts only after the download, against `signature` (empty without a
// key).
Fetched fetchYear(const SetupServer& server, const PartialArchive& kept, std::string_view url,
                  std::string_view signature, std::string_view year, const fs::path& staging,
                  const std::function<void(float)>& relay, const Reporter& report, WrittenEntries* written) {
  SpaceCheck space{year, staging, std::nullopt};
  auto check = [&space](uint64_t need, uint64_t bytes) { return space(need, bytes); };
  std::unique_ptr<StreamingUnzip> stream;
  bool streamingOff = false;
  const bool follow = server.updateKey.empty();
  auto grown = [&](const fs::path& file, uint64_t bytes, std::optional<uint64_t> length) -> Status {
    if (!stream && !streamingOff) {
      // A leftover of a killed run must not end up inside the new client.
      if (!files::removeTree(staging) || !files::makeDirs(staging, dirMode)) {
        streamingOff = true;  // the steps after the download say why
        return {};
      }
      // Filled while the download goes on: a run that ends now (Cancel)
      // takes it away.
      heldfiles::keepFolder(staging);
      stream = std::make_unique<StreamingUnzip>(file, staging, check);
    }
    // A disk too full for the client stops the download.
    return stream ? stream->advance(bytes, length) : Status();
  };
  DownloadResult download =
      downloadClientZip(*server.http, url, kept, relay, follow ? FileGrown(grown) : FileGrown());
  if (download.error) {
    if (stream) {
      stream.reset();
      (void)files::removeTree(staging);
      heldfiles::releaseFolder(staging);
    }
    partial::keep(kept);
    if (space.shortage) return {*space.shortage};
    return {errorf("failed to download %s client: %w", year, *download.error)};
  }
  const fs::path& archive = download.path;
  const bool resumed = download.resumedAt > 0;
  // With an update key nothing of an archive that its owner did not sign is
  // extracted: the check reads the whole archive before the first entry.
  if (Status s = checkDownloadedFile(archive, signature, server.updateKey, url); !s) {
    partial::discard(kept);
    return {errorf("failed to verify %s client: %w", year, s.error()), resumed};
  }

  report(sformat("Extracting %s client...", year), 0.7f);
  if (!stream) {
    if (Status s = files::removeTree(staging); !s) {
      partial::keep(kept);
      return {s};
    }
    if (Status s = files::makeDirs(staging, dirMode); !s) {
      partial::keep(kept);
      return {s};
    }
  }
  Status extracted = stream ? stream->finish(written) : unzipToDir(archive, staging, check, written);
  stream.reset();
  heldfiles::releaseFolder(staging);
  if (!extracted) {
    (void)files::removeTree(staging);
    if (space.shortage) {
      partial::keep(kept);
      return {*space.shortage};
    }
    // A broken archive is never continued: the next run starts afresh.
    partial::discard(kept);
    return {errorf("failed to extract %s client: %w", year, extracted.error()), resumed};
  }
  return {};
}

// Downloads, extracts and places one year's client.
Status installYear(const SetupServer& server, const fs::path& appDir, std::string_view version,
                   std::string_view year, std::string_view lane, std::string_view clientExe, const Reporter& given) {
  if (stagedReady(appDir, version, year)) {
    log::printf("Placing the %s client an earlier run extracted\n", year);
    given(sformat("Extracting %s client...", year), 0.7f);
    return placeStaged(appDir, version, year, given);
  }
  // With an older version installed only what changed is fetched; should
  // that give way, the whole download's bar starts where it left off.
  const DeltaResult delta = deltaUpdate(server, appDir, version, year, lane, clientExe, given.progress);
  if (delta.error) return *delta.error;
  if (delta.placed) {
    given(sformat("Installed %s client", year), 1);
    return {};
  }
  float shown = delta.shown;
  const ProgressCallback floored = [&](std::string_view text, float f) { given(text, std::max(f, shown)); };
  const Reporter report{floored};
  report(sformat("Downloading %s client (%s)...", year, lane), 0);
  std::string url = clientArchiveUrl(server, version, year, lane);
  std::string downloading = sformat("Downloading %s client...", year);
  auto relay = [&](float f) { report(downloading, f * 0.7f); };
  fs::path staging = clientStagingDir(appDir, version, year);

  // The archive is kept in the app directory until the client is in place,
  // so a download that breaks off goes on from there at the next start.
  const PartialArchive kept = partial::archiveFor(appDir, version, year, lane);
  partial::removeOthers(appDir, year, lane, kept);
  // With an update key the signature comes first: one that is not the
  // key's or names another file fails before the archive is downloaded.
  Result<std::string> signature = fetchSignatureAhead(*server.http, server.updateKey, url);
  if (!signature) return errorf("failed to verify %s client: %w", year, signature.error());
  WrittenEntries written;
  Fetched fetched = fetchYear(server, kept, url, *signature, year, staging, relay, report, &written);
  if (fetched.resumedBroken) {
    // The bytes kept from an earlier run may be what is broken (a power cut
    // tears a file that was never synced): they are gone now, and the
    // archive comes whole, once. Its bar goes on from where it stands.
    log::filef("Downloading the %s client whole: the download continued from the part an earlier run kept "
               "failed its check: %s\n",
               year, fetched.status.error().message());
    shown = 0.7f;
    written = {};
    fetched = fetchYear(server, kept, url, *signature, year, staging, relay, report, &written);
  }
  if (!fetched.status) return fetched.status;
  // The archive is of no more use. It goes before the sync below, which
  // would write its pages to the disk too (Linux syncs the file system), on
  // a thread of its own while the manifest is written: the kernel takes
  // 10-30 ms to drop 250 MB of pages.
  std::thread discarding;
  try {
    discarding = std::thread([&kept] { partial::discard(kept); });
  } catch (const std::system_error&) {
    partial::discard(kept);
  }
  recordManifest(manifestPath(appDir, version, year), staging, written);
  if (discarding.joinable()) discarding.join();
  // Every file is on the disk before the folder that holds them is put in
  // place: after a power cut the client folder is whole or absent.
  if (Status s = files::syncDurable(staging); !s) {
    (void)files::removeTree(staging);
    return errorf("failed to extract %s client: %w", year, s.error());
  }
  return placeStaged(appDir, version, year, report);
}

}  // namespace

fs::path clientStagingDir(const fs::path& appDir, std::string_view version, std::string_view year) {
  return versionDir(appDir, version) / fromUtf8(sformat("Client%s.partial", year));
}

fs::path clientReadyMarker(const fs::path& appDir, std::string_view version, std::string_view year) {
  return versionDir(appDir, version) / fromUtf8(sformat("Client%s.partial.ready", year));
}

InstallFacts readInstallFacts(const fs::path& appDir, std::string_view latest,
                              std::string_view clientExe) {
  InstallFacts facts;
  if (auto text = files::readWholeFile(versionDir(appDir, latest) / versionFileName, versionFileLimit)) {
    facts.installed = std::string(trimSpace(*text));
    if (isPlainFolderName(*facts.installed)) {
      std::error_code ec;
      (void)fs::status(files::longPath(versionDir(appDir, *facts.installed)), ec);
      facts.installedDirExists = !ec;
    }
  }
  for (std::string_view year : clientYears) {
    std::error_code ec;
    fs::file_status st = fs::status(files::longPath(clientDir(appDir, latest, year) / fromUtf8(clientExe)), ec);
    if (st.type() == fs::file_type::not_found) facts.missingExecutables.emplace_back(year);
  }
  return facts;
}

InstallPlan planInstall(std::string_view latest, const InstallFacts& facts) {
  InstallPlan plan;
  if (!facts.installed) {
    plan.install = true;
  } else if (*facts.installed != latest) {
    plan.install = true;
    plan.mismatch = facts.installed;
    if (facts.installedDirExists && isPlainFolderName(*facts.installed))
      plan.removeFirst = facts.installed;
  } else {
    plan.install = !facts.missingExecutables.empty();
  }
  if (plan.install) plan.years.assign(clientYears.begin(), clientYears.end());
  return plan;
}

namespace {

// Whether an earlier run left an old version folder for later.
bool hasPendingRemovals(const fs::path& store, std::string_view latest) {
  for (const auto& entry : listSorted(store)) {
    std::error_code ec;
    if (entry.isDir && entry.name != latest &&
        fs::exists(files::longPath(store / fromUtf8(entry.name) / fromUtf8(pendingRemovalName)), ec))
      return true;
  }
  return false;
}

// The installation proper. The install lock is taken only when something
// is to be changed, and the decision is then made again under it: runs
// that find everything in place run side by side, one that waited finds
// the work of the one before done.
Result<std::string> install(const SetupServer& server, const fs::path& appDir,
                            std::string_view lane, std::string_view clientExe,
                            const Reporter& report) {
  report("Fetching latest client version...", 0);
  // A delta update killed in its renames is finished or undone before
  // anything else, under the lock (delta_moves.h).
  files::File lock;
  if (deltamoves::journalsLeft(appDir)) {
    Result<files::File> held =
        holdInstallLock(appDir, [&] { report("Waiting for another installation to finish...", 0); });
    if (!held) return held.takeError();
    lock = std::move(*held);
    deltamoves::recoverLeftUpdates(appDir);
  }
  auto latestResult = getLatestClientVersion(server);
  if (!latestResult) return errorf("failed to get latest version: %w", latestResult.error());
  const std::string latest = *latestResult;

  log::printf("Latest client version: %s\n", printableText(latest));
  if (std::string_view problem = folderNameProblem(latest); !problem.empty())
    return Error(sformat("latest client version \"%s\" is not a single plain folder name: %s",
                         printableText(latest), problem));

  fs::path store = versionStoreDir(appDir);
  if (Status s = files::makeDirs(store, dirMode); !s) return s.takeError();

  InstallPlan plan = planInstall(latest, readInstallFacts(appDir, latest, clientExe));
  if (plan.install || hasPendingRemovals(store, latest) || partial::anyKept(appDir)) {
    // Without the lock nothing is changed: the old client stays in place.
    if (!lock.isOpen()) {
      Result<files::File> held =
          holdInstallLock(appDir, [&] { report("Waiting for another installation to finish...", 0); });
      if (!held) return held.takeError();
      lock = std::move(*held);
    }
    plan = planInstall(latest, readInstallFacts(appDir, latest, clientExe));
  }
  if (plan.mismatch)
    log::printf("Version mismatch: installed=%s, latest=%s\n", printableText(*plan.mismatch),
                printableText(latest));
  if (plan.removeFirst)
    removeOldVersion(versionDir(appDir, *plan.removeFirst), *plan.removeFirst, clientExe,
                     "Removing old version directory: %s\n");

  fs::path latestDir = versionDir(appDir, latest);
  if (Status s = files::makeDirs(latestDir, dirMode); !s) return s.takeError();

  if (!plan.install) {
    log::write("All clients already installed and valid\n");
    removePendingVersions(store, latest, clientExe);
    // Left by a run killed after its client was in place.
    partial::removeUnheld(appDir);
    report("Client is up to date", 1);
    return latest;
  }

  log::write("Downloading latest client files...\n");
  clearVersionDir(appDir, latest, plan.years);
  if (Status s = writeVersionFile(latestDir, latest); !s)
    return errorf("failed to write version file: %w", s.error());

  for (const std::string& year : plan.years) {
    if (Status s = installYear(server, appDir, latest, year, lane, clientExe, report); !s) return s.takeError();
  }

  report("Finalizing installation...", 0.95f);
  partial::removeUnheld(appDir);
  for (const auto& entry : listSorted(store)) {
    if (!entry.isDir || entry.name == latest) continue;
    removeOldVersion(store / fromUtf8(entry.name), entry.name, clientExe,
                     "Removing old version: %s\n");
  }

  report("Installation complete!", 1);
  return latest;
}

}  // namespace

Result<files::File> holdInstallLock(const fs::path& appDir, const std::function<void()>& waiting) {
  fs::path path = appDir / fromUtf8(installLockName);
  Result<files::File> lock = files::holdExclusive(path, {.mode = 0644});
  if (!lock && files::heldElsewhere(lock.error())) {
    log::filef("Another installation is running; waiting for it to finish\n");
    if (waiting) waiting();
    // However long it takes: a dead holder's lock is let go by the system,
    // and the user can always cancel.
    while (!lock && files::heldElsewhere(lock.error()))
      lock = files::waitExclusive(path, std::chrono::minutes(10), {.mode = 0644});
  }
  return lock;
}

Result<std::string> installLatestClient(const SetupServer& server, const fs::path& appDir,
                                        std::string_view lane, std::string_view clientExe,
                                        const ProgressCallback& progress) {
  Reporter report{progress};
  // Temporary archives of runs that died are nobody's now; those of living
  // runs are held, and other programs' files were never recorded.
  heldfiles::sweepTemporary(appDir);
  return install(server, appDir, lane, clientExe, report);
}

Status checkAndInstallClient(const SetupServer& server, const fs::path& appDir,
                             std::string_view lane, std::string_view clientExe,
                             const ProgressCallback& progress) {
  Result<std::string> installed = installLatestClient(server, appDir, lane, clientExe, progress);
  if (!installed) return installed.takeError();
  return {};
}

}  // namespace quastel
