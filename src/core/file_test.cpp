#include "core/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "support/child_process.h"
#include "support/file_holder.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "core/win32_error.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quastel::files {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;
#endif

bool inheritable(const File& f) {
#ifdef _WIN32
  DWORD flags = 0;
  return GetHandleInformation(f.nativeHandle(), &flags) && (flags & HANDLE_FLAG_INHERIT);
#else
  return !(::fcntl(f.nativeHandle(), F_GETFD) & FD_CLOEXEC);
#endif
}

bool readOnly(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_write) == fs::perms::none;
}

TEST(FileHold, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const fs::path lock = dir / "x.lock";
  writeFile(lock, "kept");
  Result<File> first = holdExclusive(lock);
  ASSERT_TRUE(first) << first.error().message();

  // Refused, and the held file is not emptied by the refused truncating open.
  Result<File> second = holdExclusive(lock, {.truncate = true});
  ASSERT_FALSE(second);
  EXPECT_TRUE(heldElsewhere(second.error())) << second.error().message();
  EXPECT_TRUE(second.error().message().starts_with((onWindows ? "open " : "lock ") + toUtf8(lock) + ": "))
      << second.error().message();
  // On Windows nobody else can even read it.
  EXPECT_EQ(static_cast<bool>(openRead(lock)), !onWindows);
  ASSERT_TRUE(first->close());
  EXPECT_EQ(readFile(lock), "kept");  // holding changed nothing
  Result<File> third = holdExclusive(lock, {.mode = 0700, .truncate = true});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(readFile(lock), "");
  if (!onWindows) {
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_FALSE(heldElsewhere(Error("x", std::make_error_code(std::errc::permission_denied))));
}

TEST(FileHold, HeldFileCanBeRenamedByItsHolderAndThePathIsFreeAgain) {
  TempDir dir;
  const fs::path path = dir / "a.new";
  Result<File> held = holdExclusive(path);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(held->write("data"));
  ASSERT_TRUE(rename(path, dir / "a", true));
  // The path names a new file now, which another holder gets.
  Result<File> other = holdExclusive(path);
  EXPECT_TRUE(other) << other.error().message();
  (void)held->close();
  EXPECT_EQ(readFile(dir / "a"), "data");
}

TEST(FileHold, WaitGetsTheFileWhenItIsLetGoAndOtherwiseTimesOut) {
  TempDir dir;
  const fs::path lock = dir / "install.lock";
  Result<File> first = holdExclusive(lock);
  ASSERT_TRUE(first);

  Result<File> timedOut = waitExclusive(lock, 100ms, {}, 10ms);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(heldElsewhere(timedOut.error()));

  auto waiter = std::async(std::launch::async, [&] { return waitExclusive(lock, 60s, {}, 5ms); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(first->close());
  Result<File> got = waiter.get();
  EXPECT_TRUE(got) << got.error().message();

  // Not a busy file: no waiting at all.
  Result<File> missingDir = waitExclusive(dir / "missing" / "x.lock", 60s);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().is(std::errc::no_such_file_or_directory));
}

TEST(FileCreateNew, RandomNamesNeverClashAndTheOptionsHold) {
  TempDir dir;
  std::set<std::string> names;
  const std::regex shape(R"(client-\d+\.zip)");
  for (int i = 0; i < 200; ++i) {
    Result<File> f = createNew(dir.path(), "client-", ".zip");
    ASSERT_TRUE(f) << f.error().message();
    std::string name = toUtf8(f->path().filename());
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_FALSE(inheritable(*f));
    ASSERT_TRUE(f->write(name));
    ASSERT_TRUE(f->close());
  }
  for (const auto& name : names) EXPECT_EQ(readFile(dir / name), name);  // none overwritten

  Result<File> log = createNew(dir.path(), "client-", ".log", {.inheritable = true, .sharedReadWrite = true});
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_TRUE(inheritable(*log));
  EXPECT_TRUE(openRead(log->path()));  // shared: a reader gets in
  if (!onWindows) {
    EXPECT_EQ(fs::status(log->path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  Result<File> exclusive = createNew(dir.path(), "t-", ".tmp");
  ASSERT_TRUE(exclusive);
  EXPECT_EQ(static_cast<bool>(openRead(exclusive->path())), !onWindows);
  Result<File> readable = createNew(dir.path(), "t-", ".tmp", {.sharedRead = true});
  ASSERT_TRUE(readable);
  EXPECT_TRUE(openRead(readable->path()));
  // A writer cannot get in on Windows, nor can the file be renamed.
  EXPECT_EQ(static_cast<bool>(openAppend(readable->path(), {.sharedReadWrite = true})), !onWindows);
  EXPECT_EQ(static_cast<bool>(rename(readable->path(), dir / "moved.tmp", false)), !onWindows);
  Result<File> movable = createNew(dir.path(), "t-", ".tmp", {.sharedDelete = true});
  ASSERT_TRUE(movable);
  EXPECT_TRUE(rename(movable->path(), dir / "moved2.tmp", false));

  Result<File> nowhere = createNew(dir / "missing", "client-", ".zip");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message().substr(0, nowhere.error().message().find(": ")),
            "create " + toUtf8((dir / "missing" / "client-*.zip").make_preferred()));
  EXPECT_TRUE(nowhere.error().is(std::errc::no_such_file_or_directory));
}

TEST(FileCreate, TruncatesWritesWholeAndKeepsModes) {
  TempDir dir;
  const fs::path p = dir / "out.bin";
  writeFile(p, std::string(1000, 'x'));
  const std::string big(3 << 20, 'q');
  {
    Result<File> f = createOrTruncate(p, {.mode = 0644});
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write(big));
    ASSERT_TRUE(f->close());
    EXPECT_TRUE(f->close());  // a second close does nothing
  }
  EXPECT_EQ(readFile(p), big);

  // Without owner-write the made file is read-only (the attribute on Windows).
  const fs::path ro = dir / "ro.dat";
  {
    Result<File> f = createOrTruncate(ro, {.mode = 0444});
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write("locked"));
  }
  EXPECT_TRUE(readOnly(ro));
  EXPECT_EQ(readFile(ro), "locked");

  // setMode gives an existing file the bits exactly.
  if (!onWindows) {
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(createOrTruncate(p, {.mode = 0755, .setMode = true}));
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
  }
}

#ifndef _WIN32
TEST(FileCreate, LinkInThePlaceIsNotWrittenThrough) {
  TempDir dir;
  writeFile(dir / "victim", "safe");
  fs::create_symlink(dir / "victim", dir / "out");
  Result<File> f = createOrTruncate(dir / "out");
  ASSERT_FALSE(f);
  EXPECT_EQ(readFile(dir / "victim"), "safe");
}
#endif

TEST(FileCreate, AppendGoesToTheEndForEveryWriter) {
  TempDir dir;
  const fs::path p = dir / "trace.log";
  writeFile(p, "old\n");
  Result<File> a = openAppend(p, {.sharedReadWrite = true});
  Result<File> b = openAppend(p, {.sharedReadWrite = true});
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(a->write("a1\n"));
  ASSERT_TRUE(b->write("b1\n"));
  ASSERT_TRUE(a->write("a2\n"));
  EXPECT_EQ(readFile(p), "old\na1\nb1\na2\n");  // shared: readable meanwhile
  Result<File> made = openAppend(dir / "new.log");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::exists(dir / "new.log"));
}

TEST(FileRename, ReplaceDecidesWhetherAnExistingTargetGoes) {
  struct Case {
    const char* name;
    bool folders;
    bool targetExists;
    bool replace;
    bool succeeds;
  };
  const Case cases[] = {
      {"file to free name", false, false, false, true},
      {"file onto file, replacing", false, true, true, true},
      {"file onto file, not replacing", false, true, false, false},
      {"folder to free name", true, false, false, true},
      {"folder onto folder, not replacing", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path from = dir / "from", to = dir / "to";
    writeFile(c.folders ? from / "inside" : from, "new");
    if (c.targetExists) writeFile(c.folders ? to / "inside" : to, "old");
    Status s = rename(from, to, c.replace);
    EXPECT_EQ(s.ok(), c.succeeds) << (s ? "" : s.error().message());
    const fs::path content = c.folders ? to / "inside" : to;
    EXPECT_EQ(readFile(content), c.succeeds ? "new" : "old");
    EXPECT_EQ(fs::exists(from), !c.succeeds);
    if (!s) {
      EXPECT_TRUE(s.error().message().starts_with("rename " + toUtf8(from) + " " + toUtf8(to) + ": "))
          << s.error().message();
      EXPECT_TRUE(s.error().is(std::errc::file_exists)) << s.error().message();
    }
  }
  TempDir dir;
  Status missing = rename(dir / "nothing", dir / "to", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST(FileTree, MakeDirsAndRemoveTreeWithReadOnlyFiles) {
  TempDir dir;
  const fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep));  // existing is fine
  if (!onWindows) {
    EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::group_write, fs::perms::none);
  }

  writeFile(dir / "file", "x");
  Status blocked = makeDirs(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("mkdir ")) << blocked.error().message();
  Status onFile = makeDirs(dir / "file");
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message().substr(0, onFile.error().message().find(": ")),
            "mkdir " + toUtf8(dir / "file"));

  // Read-only files and a read-only file in a nested folder: all go.
  for (const fs::path& p : {deep / "ro.txt", dir / "a" / "ro2.txt"}) {
    Result<File> f = createOrTruncate(p, {.mode = 0444});
    ASSERT_TRUE(f) << f.error().message();
  }
  ASSERT_TRUE(readOnly(deep / "ro.txt"));
  Status removed = removeTree(dir / "a");
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(removeTree(dir / "a"));  // missing is fine
  EXPECT_TRUE(removeFile(dir / "nothing"));
  EXPECT_TRUE(removeFile(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));
}

TEST(FileRead, WholeFileUpToTheCap) {
  TempDir dir;
  const std::string data(200000, 'd');
  writeFile(dir / "f", data);
  Result<std::string> exact = readWholeFile(dir / "f", data.size());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, data);

  Result<std::string> over = readWholeFile(dir / "f", data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(std::errc::file_too_large));
  EXPECT_TRUE(over.error().message().starts_with("read " + toUtf8(dir / "f") + ": "))
      << over.error().message();

  Result<std::string> missing = readWholeFile(dir / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open " + toUtf8(dir / "none") + ": "));
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(readWholeFile(dir.path(), 10));  // a folder is no file
  writeFile(dir / "empty", "");
  EXPECT_EQ(*readWholeFile(dir / "empty", 0), "");
}

TEST(FileCopy, WholeFileWrittenOverAnOlderOne) {
  TempDir dir;
  writeFile(dir / "v.txt", "a much longer older text");
  ASSERT_TRUE(writeWholeFile(dir / "v.txt", "1.0"));
  EXPECT_EQ(readFile(dir / "v.txt"), "1.0");
  Status nowhere = writeWholeFile(dir / "missing" / "v.txt", "1.0");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().message().starts_with("open ")) << nowhere.error().message();
}

TEST(FileCopy, CopiesEverythingOverAnOlderTarget) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  writeFile(dir / "src", data);
  writeFile(dir / "dst", std::string(500000, 'o'));
  ASSERT_TRUE(copyFile(dir / "src", dir / "dst"));
  EXPECT_EQ(readFile(dir / "dst"), data);
  Status missing = copyFile(dir / "none", dir / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open " + toUtf8(dir / "none")));
  EXPECT_FALSE(fs::exists(dir / "dst2"));
}

TEST(FileErrors, PathsInTheSystemsSeparators) {
  TempDir dir;
  Result<File> f = openRead(dir.path() / fromUtf8("a/b.txt"));
  ASSERT_FALSE(f);
  const std::string sep = onWindows ? "\\" : "/";
  EXPECT_NE(f.error().message().find("a" + sep + "b.txt: "), std::string::npos) << f.error().message();
}

#ifndef _WIN32
// The app directory lies in the configuration folder; only the run's lookup
// makes it.
TEST(AppDir, MadeOnlyWhenAsked) {
  TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", toUtf8(dir / "config").c_str(), 1);
  Result<fs::path> looked = getAppDir(false);
  const bool madeByLookup = fs::exists(dir / "config");
  Result<fs::path> made = getAppDir(true);
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(looked);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*looked, dir / "config" / "Quastel");
  EXPECT_FALSE(madeByLookup);
  EXPECT_EQ(*made, *looked);
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::others_write, fs::perms::none);
}
#endif

// Durable files keep their content whole, the chunked write-back and the
// files that the early flushes take over included, and the syncs of a tree
// and a folder go through it; a folder that is not there is an error that
// names it where the system syncs at all.
TEST(FileDurable, WrittenWholeAndSynced) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  ASSERT_TRUE(makeDirs(tree / "a" / "b"));
  std::string big(durableWriteBack * 2 + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::vector<std::pair<std::string, std::string>> files{{"a/b/big.bin", big}, {"small.txt", "small\n"}, {"empty", ""}};
  for (int i = 0; i < 12; ++i) files.emplace_back(sformat("a/part%d", i), big.substr(static_cast<size_t>(i) << 20, 1 << 20));
  for (const auto& [name, data] : files) {
    Result<File> f = createOrTruncate(tree / name, {.mode = 0644, .durable = true});
    ASSERT_TRUE(f) << f.error().message();
    for (size_t at = 0; at < data.size(); at += 1 << 20)
      ASSERT_TRUE(f->write(std::string_view(data).substr(at, 1 << 20)));
    ASSERT_TRUE(f->sync());
    ASSERT_TRUE(f->close());
    EXPECT_EQ(readFile(tree / name), data) << name;
  }
  Status synced = syncDurable(tree);
  EXPECT_TRUE(synced) << synced.error().message();
  EXPECT_TRUE(syncFolder(tree / "a"));
  if (!onWindows) {
    Status missing = syncDurable(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
    EXPECT_NE(missing.error().message().find(toUtf8(dir / "missing")), std::string::npos);
    EXPECT_FALSE(syncFolder(dir / "missing"));
  }
}

#ifndef _WIN32
// A durable file's failed write-back is never lost: where the early flush
// found it, syncDurable() fails with it (once: it has been told); where
// syncfs reports no such errors (Linux before 5.8), each file is synced at
// its close, which fails with it. The seam fails the data syncs as a disk
// would.
TEST(FileDurable, AFailedDataSyncFailsTheSync) {
  TempDir dir;
  const std::string mb(1 << 20, 'd');
  struct Case {
    const char* name;
    bool syncfsWithoutErrors;
  };
  for (const Case& c : {Case{"syncfs reports errors", false}, Case{"syncfs reports none", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path tree = dir / (c.syncfsWithoutErrors ? "old" : "new");
    ASSERT_TRUE(makeDirs(tree));
    testing::setSyncfsWithoutErrors(c.syncfsWithoutErrors);
    testing::setDurableSyncFailure(std::errc::io_error);
    std::optional<Error> closeError;
    // More than one early flush's worth, in files of 1 MiB: the flusher
    // takes one of them.
    for (int i = 0; i < 12; ++i) {
      Result<File> f = createOrTruncate(tree / sformat("part%d", i), {.mode = 0644, .durable = true});
      ASSERT_TRUE(f) << f.error().message();
      ASSERT_TRUE(f->write(mb));
      if (Status closed = f->close(); !closed && !closeError) closeError = closed.error();
    }
    Status synced = syncDurable(tree);
    testing::setDurableSyncFailure(std::errc());
    testing::setSyncfsWithoutErrors(false);
    if (c.syncfsWithoutErrors) {
      ASSERT_TRUE(closeError) << "a durable file closed without its sync";
      EXPECT_TRUE(closeError->is(std::errc::io_error)) << closeError->message();
      EXPECT_NE(closeError->message().find(toUtf8(tree / "part0")), std::string::npos) << closeError->message();
    } else {
      EXPECT_FALSE(closeError) << closeError->message();
      ASSERT_FALSE(synced) << "the flusher's failure was lost";
      EXPECT_TRUE(synced.error().is(std::errc::io_error)) << synced.error().message();
      EXPECT_NE(synced.error().message().find(toUtf8(tree / "part")), std::string::npos) << synced.error().message();
    }
    // Told once: the files are written again and synced.
    EXPECT_TRUE(syncDurable(tree));
  }
}
#endif

// Restores the wait and the renames after a test that changed them.
struct HoldWaitScope {
  explicit HoldWaitScope(std::chrono::milliseconds limit) : previous(setHoldWaitLimit(limit)) {}
  ~HoldWaitScope() {
    setHoldWaitLimit(previous);
    testing::setRenameRefusal({});
  }
  std::chrono::milliseconds previous;
};

// The code Windows refuses a rename with while another process holds the
// file; POSIX has none, and the waiting forms do not wait there.
std::error_code holdRefusal() {
#ifdef _WIN32
  return win32Code(ERROR_SHARING_VIOLATION);
#else
  return std::make_error_code(std::errc::device_or_resource_busy);
#endif
}

// A hold shorter than the wait is waited out; a longer one fails with the
// system's error once the wait is over (Windows). POSIX does not wait.
TEST(FileHoldWait, RefusedRenamesAreTriedAgainUntilTheLimit) {
  struct Case {
    const char* name;
    int refusals;
    std::chrono::milliseconds limit;
    bool renamed;  // on Windows
  };
  for (const Case& c : {Case{"two refusals", 2, 10s, true}, Case{"refused throughout", 1 << 30, 300ms, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "from", "x");
    HoldWaitScope scope(c.limit);
    int asked = 0;
    testing::setRenameRefusal([&](const fs::path&, const fs::path&) {
      return asked++ < c.refusals ? holdRefusal() : std::error_code();
    });
    const auto start = std::chrono::steady_clock::now();
    Status s = renameWaiting(dir / "from", dir / "to", false);
    const auto took = std::chrono::steady_clock::now() - start;
    if (onWindows && c.renamed) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_EQ(asked, c.refusals + 1);
      EXPECT_TRUE(fs::exists(dir / "to"));
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(heldByAnotherProcess(s.error()), onWindows);
    EXPECT_TRUE(s.error().message().starts_with("rename ")) << s.error().message();
    EXPECT_TRUE(fs::exists(dir / "from"));
    if (onWindows) {
      EXPECT_GE(took, c.limit);
      EXPECT_GT(asked, 3);  // tried again, with growing pauses
    } else {
      EXPECT_EQ(asked, 1);
    }
  }
}

#ifdef _WIN32
// Another program holds a file open without delete sharing, as a scanner
// does: Windows (and Wine) refuse its rename and removal, and a removal of the
// folder that holds it. One that shares deletion lets the file be removed,
// but it stays in its folder until the holder lets go, so the folder is not
// yet empty. A hold of 1 s is waited out; one longer than the wait fails,
// naming the holder where the Restart Manager can tell.
TEST(FileHoldWait, AnotherProgramsHoldIsWaitedOutOrNamed) {
  struct Op {
    const char* name;
    bool sharingDelete;
    std::function<Status(const fs::path& folder, const fs::path& file)> run;
  };
  const std::vector<Op> ops = {
      {"rename", false, [](const fs::path& d, const fs::path& f) { return renameWaiting(f, d / "moved.exe", true); }},
      {"remove file", false, [](const fs::path&, const fs::path& f) { return removeFileWaiting(f); }},
      {"remove tree", false, [](const fs::path& d, const fs::path&) { return removeTreeWaiting(d); }},
      {"remove tree, its file's deletion pending", true,
       [](const fs::path& d, const fs::path&) { return removeTreeWaiting(d); }},
  };
  for (const Op& op : ops) {
    for (bool outlasts : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (outlasts ? ", held past the wait" : ", held 1 s"));
      TempDir tmp;
      const fs::path folder = tmp / "Client", file = folder / "Player.exe";
      ASSERT_TRUE(makeDirs(folder));
      writeFile(file, "MZ");
      HoldWaitScope scope(outlasts ? 1500ms : 10s);
      Result<test::ChildProcess> holder =
          test::holdFile(QUASTEL_FILE_HOLDER_EXE, file, outlasts ? 60000 : 1000, op.sharingDelete);
      ASSERT_TRUE(holder) << holder.error().message();
      // Held, and the system does refuse the plain operation.
      if (op.sharingDelete) {
        Status plain = removeTree(folder);
        // Windows 10 1809 and later on NTFS delete with POSIX semantics: the
        // name goes at once and nothing is left to wait for. Older systems,
        // other file systems and Wine keep it until the holder lets go.
        if (plain) continue;
        EXPECT_FALSE(heldByAnotherProcess(plain.error())) << plain.error().message();
        EXPECT_TRUE(removalHeldUp(plain.error())) << plain.error().message();
      } else {
        ASSERT_FALSE(removeFile(file));
      }
      const std::vector<std::string> holders = holdersOf(file);
      Status s = op.run(folder, file);
      if (!outlasts) {
        EXPECT_TRUE(s) << s.error().message();
        EXPECT_FALSE(fs::exists(op.sharingDelete ? folder : file));
        continue;
      }
      ASSERT_FALSE(s);
      EXPECT_TRUE(removalHeldUp(s.error())) << s.error().message();
      if (!op.sharingDelete) {
        EXPECT_TRUE(heldByAnotherProcess(s.error())) << s.error().message();
      }
      // Named when the system can tell (Wine's Restart Manager cannot).
      if (!holders.empty()) {
        EXPECT_NE(s.error().message().find("held open by quastel_file_holder.exe (pid "),
                  std::string::npos)
            << s.error().message();
      }
      holder->kill();
    }
  }
}
#endif

}  // namespace
}  // namespace quastel::files
