#include <gtest/gtest.h>

#include "game/clientlaunchcalls.h"
#include "support/observed_start.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quastel::clientlaunchcalls {
namespace {

using processes::Stream;

TEST(SetupProcAttr, HiddenDetachedAndOneNullDeviceForAllThreeStreams) {
  ProcessDescription desc;
  desc.program = "client";
  desc.args = {"--url", "x"};
  SetupProcAttr(desc);
  EXPECT_TRUE(desc.foreground);  // the game's window may come to the front
  ASSERT_EQ(desc.in.kind, Stream::Kind::Handle);
  const processes::NativeHandle null = desc.in.handle;
  for (const Stream& s : {desc.out, desc.err}) {
    EXPECT_EQ(s.kind, Stream::Kind::Handle);
    EXPECT_EQ(s.handle, null);
  }
  EXPECT_EQ(desc.args.size(), 2u);  // the rest is left alone
  EXPECT_TRUE(desc.inherit.empty());
#ifdef _WIN32
  EXPECT_EQ(GetFileType(null), static_cast<DWORD>(FILE_TYPE_CHAR));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(null, &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(null, "x", 1, &n, nullptr));
#else
  struct stat st {}, devNull {};
  ASSERT_EQ(fstat(null, &st), 0);
  ASSERT_EQ(stat("/dev/null", &devNull), 0);
  EXPECT_EQ(st.st_rdev, devNull.st_rdev);
  EXPECT_EQ(write(null, "x", 1), 1);
#endif

  // What the client finds: no window shown, no console, Ctrl+C of the
  // console it came from not meant for it (a group of its own), or a
  // session of its own; the null device on all three streams.
  test::ensureConsole();
#ifdef _WIN32
  EXPECT_EQ(test::observedStart(desc),
            "in=null out=null err=null console=none ctrl-c=ignored window=hidden");
#else
  EXPECT_EQ(test::observedStart(desc), "in=null out=null err=null session=own");
#endif
  processes::closeHandle(null);
}

}  // namespace
}  // namespace quastel::clientlaunchcalls
