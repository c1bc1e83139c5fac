// The process start against a real child (tests/programs/process_child),
// natively and under Wine, and the Windows command-line quoting on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/process.h"
#include "support/child_process.h"
#include "support/host_paths.h"
#include "support/observed_start.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "core/win32_error.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quastel::processes {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;

// Arguments that each break a naive quoting.
const std::vector<std::string> hardArgs = {
    "",
    "plain",
    "two words",
    "tab\there",
    "new\nline",
    "say \"hi\"",
    "\"",
    "a\"b",
    "trailing\\",
    "trailing space\\",
    "C:\\Program Files\\Quastel\\",
    "\\\\server\\share\\\"quoted\"\\\\",
    "back\\\\\"slashes",
    "https://j.example/join?x=\"a b\"&y=c:\\dir\\\\",
    "\xC3\xBC\xC3\xB1\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC",
    "%PATH% ^& | < >",
};

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quoteWindowsArg("--url"), "--url");
  EXPECT_EQ(quoteWindowsArg("a\\b\\"), "a\\b\\");  // no quotes, so no escaping
  EXPECT_EQ(quoteWindowsArg(""), "\"\"");
  EXPECT_EQ(quoteWindowsArg("a b"), "\"a b\"");
  EXPECT_EQ(quoteWindowsArg("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quoteWindowsArg("a\\\"b"), "\"a\\\\\\\"b\"");
  EXPECT_EQ(quoteWindowsArg("dir \\"), "\"dir \\\\\"");
  EXPECT_EQ(windowsCommandLine("C:\\Q Q\\c.exe", {"--url", "x y"}), "\"C:\\Q Q\\c.exe\" --url \"x y\"");
}

#ifdef _WIN32
TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
  const std::string program = "C:\\Users\\J\xC3\xBCrgen O'Neil\\AppData\\Quastel\\Client 2016\\QuastelPlayerWin.exe";
  for (const std::string& arg : hardArgs) {
    const std::vector<std::string> args = {"--url", arg, "last"};
    const std::wstring line = widen(windowsCommandLine(program, args));
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(narrow(argv[i]));
    LocalFree(argv);
    std::vector<std::string> want = {program};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(got, want) << narrow(line);
  }
}
#endif

fs::path childExe() { return test::processChildExe(); }

ProcessDescription child(std::vector<std::string> args) {
  ProcessDescription desc;
  desc.program = childExe();
  desc.args = std::move(args);
  return desc;
}

// A file open for reading that children may inherit; its size tells it
// apart from any other handle of the same value in the child. On POSIX it
// can be close-on-exec instead (a listed handle reaches the child even so).
class InheritableFile {
 public:
  InheritableFile(const fs::path& path, const std::string& content, bool closeOnExec = false) {
    test::writeFile(path, content);
#ifdef _WIN32
    (void)closeOnExec;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) handle = noHandle;
#else
    handle = ::open(path.c_str(), O_RDONLY | (closeOnExec ? O_CLOEXEC : 0));
#endif
  }
  ~InheritableFile() { closeHandle(handle); }
  unsigned long long asNumber() const {
#ifdef _WIN32
    return reinterpret_cast<uintptr_t>(handle);
#else
    return static_cast<unsigned long long>(handle);
#endif
  }
  NativeHandle handle = noHandle;
};

TEST(Process, ArgumentsArriveWhole) {
  TempDir tmp;
  const fs::path out = tmp / "args.txt";
  std::vector<std::string> args = {"args", toUtf8(out)};
  std::string want;
  for (const std::string& a : hardArgs) {
    if (a.find('\n') != std::string::npos) continue;  // the record is one per line
    args.push_back(a);
    want += a + "\n";
  }
  Result<Process> p = start(child(args));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(readFile(out), want);
}

TEST(Process, ExitStatusWaitTimeoutAndKill) {
  for (int code : {0, 3, 255}) {
    ProcessDescription desc = child({"exit", std::to_string(code)});
    // A child allowed the foreground starts suspended on Windows: it runs all the same.
    desc.foreground = code == 3;
    Result<Process> p = start(desc);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->valid());
    EXPECT_NE(p->id(), 0u);
    EXPECT_EQ(p->wait(), code);
    EXPECT_TRUE(p->exited());
    EXPECT_EQ(p->wait(0ms), code) << "kept";
  }

  Result<Process> sleeper = start(child({"sleep", "60000"}));
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  EXPECT_FALSE(sleeper->exited());
  EXPECT_EQ(sleeper->wait(50ms), std::nullopt);
  // Another handle on the same child sees it too.
  Result<Process> same = Process::attach(sleeper->id());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->wait(0ms), std::nullopt);
  sleeper->kill();
  EXPECT_TRUE(sleeper->exited());
  EXPECT_EQ(sleeper->wait(0ms), 137);
  ASSERT_TRUE(sleeper->release());
  EXPECT_FALSE(sleeper->valid());
}

TEST(Process, StreamsGoWhereTheyAreSent) {
  TempDir tmp;
  InheritableFile in(tmp / "in.txt", "to be copied");
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  auto create = [&](const fs::path& p) {
    return CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
#else
  auto create = [](const fs::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  };
#endif
  const NativeHandle out = create(tmp / "out.txt"), err = create(tmp / "err.txt");
  ProcessDescription desc = child({"streams"});
  desc.in = Stream::of(in.handle);
  desc.out = Stream::of(out);
  desc.err = Stream::of(err);
  Result<Process> p = start(desc);
  closeHandle(out);
  closeHandle(err);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(readFile(tmp / "out.txt"), "to be copied");
  EXPECT_EQ(readFile(tmp / "err.txt"), "err");

  // By default all three are the null device: nothing to read, and the
  // writes go nowhere.
  Result<Process> quiet = start(child({"streams"}));
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(quiet->wait(), 0);
  const std::string seen = test::observedStart({});
  EXPECT_TRUE(seen.starts_with("in=null out=null err=null ")) << seen;
}

// What a child finds itself started with, for each way of starting it: its
// standard streams, and whether it is hidden, without a console and in a
// group (a session) of its own.
TEST(Process, TheChildSeesHowItWasStarted) {
  struct Case {
    bool hidden, detached, newGroup;
    std::string windows, posix;
  } cases[] = {
      {false, false, false, "console=yes ctrl-c=handled window=default", "session=inherited"},
      {true, false, false, "console=yes ctrl-c=handled window=hidden", "session=inherited"},
      {false, true, false, "console=none ctrl-c=handled window=default", "session=inherited"},
      {false, false, true, "console=yes ctrl-c=ignored window=default", "session=own"},
      {true, true, true, "console=none ctrl-c=ignored window=hidden", "session=own"},
  };
  // A child that is not detached shares its parent's console.
  test::ensureConsole();
  for (const Case& c : cases) {
    ProcessDescription desc;
    desc.hidden = c.hidden;
    desc.detached = c.detached;
    desc.newGroup = c.newGroup;
#ifdef _WIN32
    const std::string& want = c.windows;
#else
    const std::string& want = c.posix;
#endif
    EXPECT_EQ(test::observedStart(desc), "in=null out=null err=null " + want)
        << "hidden " << c.hidden << ", detached " << c.detached << ", new group " << c.newGroup;
  }
}

TEST(Process, InheritsOnlyTheListedHandles) {
  TempDir tmp;
  InheritableFile listed(tmp / "listed", std::string(1234, 'l'), true),
      other(tmp / "other", std::string(4321, 'o'));
  ASSERT_NE(listed.handle, noHandle);
  ASSERT_NE(other.handle, noHandle);
  ProcessDescription desc =
      child({"probe", toUtf8(tmp / "probe.txt"), std::to_string(listed.asNumber()),
             std::to_string(other.asNumber())});
  desc.inherit = {listed.handle};
  Result<Process> p = start(desc);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(readFile(tmp / "probe.txt"), "1234 -");

  // Without a list: neither.
  desc.inherit.clear();
  p = start(desc);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(readFile(tmp / "probe.txt"), "- -");
}

TEST(Process, RunsInTheGivenFolder) {
  TempDir tmp;
  ProcessDescription desc = child({"args", "relative.txt", "here"});
  desc.dir = tmp.path() / fromUtf8("a folder \xE6\x97\xA5");
  fs::create_directories(desc.dir);
  desc.hidden = desc.detached = desc.newGroup = true;
  Result<Process> p = start(desc);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(readFile(desc.dir / "relative.txt"), "here\n");
}

TEST(Process, AProgramThatCannotStartIsAnError) {
  TempDir tmp;
  test::writeFile(tmp / "not-a-program.exe", "just text\n");
  for (const fs::path& program : {tmp / "missing.exe", tmp / "not-a-program.exe"}) {
    ProcessDescription desc;
    desc.program = program;
    Result<Process> p = start(desc);
    ASSERT_FALSE(p) << toUtf8(program);
#ifdef _WIN32
    EXPECT_TRUE(p.error().message().starts_with("CreateProcess " + toUtf8(program) + ": "))
        << p.error().message();
#else
    EXPECT_TRUE(p.error().message().starts_with("spawn " + toUtf8(program) + ": "))
        << p.error().message();
#endif
  }
}

TEST(ChildProcess, EndsItsProgramWithTheTest) {
  unsigned long id = 0;
  {
    Result<test::ChildProcess> c = test::ChildProcess::start(childExe(), {"sleep", "60000"});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->exited());
    id = c->process().id();
  }
  // Gone: nothing of that id is left to attach to, or (Wine keeps an ended
  // process a moment longer) what is left has ended.
  Result<Process> after = Process::attach(id);
  EXPECT_TRUE(!after || after->exited());
}

#ifdef _WIN32
// Lays `h` over the stack below this frame, where the calls of a start that
// follows keep their locals: a local that a start leaves unset reads `h`.
[[gnu::noinline]] void layOnTheStack(HANDLE h) {
  volatile HANDLE slots[8192];
  for (volatile HANDLE& slot : slots) slot = h;
}

// Under Wine a Unix program starts without a thread handle, and the reply's
// field for it is left as the stack had it: what a test starts that way
// (the devserver, minisign) must not close a handle of the test by it.
TEST(ChildProcess, StartingAHostProgramLeavesOtherHandlesOpen) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    layOnTheStack(event);
    Result<test::ChildProcess> c = test::ChildProcess::startHostProgram("/bin/true", {});
    ASSERT_TRUE(c) << c.error().message();
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(event, &flags)) << "the start closed the event";
  }
  CloseHandle(event);
}
#endif

}  // namespace
}  // namespace quastel::processes
