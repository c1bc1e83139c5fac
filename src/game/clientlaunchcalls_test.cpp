#include <gtest/gtest.h>

#include "game/clientlaunchcalls.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quastel::clientlaunchcalls {
namespace {

TEST(SetupProcAttr, HiddenDetachedAndOneNullDeviceForAllThreeStreams) {
  ProcessDescription desc;
  desc.Program = "client";
  desc.Args = {"--url", "x"};
  SetupProcAttr(desc);
  EXPECT_TRUE(desc.Attr.HideWindow);
  EXPECT_EQ(desc.Attr.CreationFlags, 0x208u);
  ASSERT_NE(desc.Attr.Stdin, noFile);
  EXPECT_EQ(desc.Attr.Stdout, desc.Attr.Stdin);
  EXPECT_EQ(desc.Attr.Stderr, desc.Attr.Stdin);
  EXPECT_EQ(desc.Args.size(), 2u);  // the rest is left alone
#ifdef _WIN32
  EXPECT_EQ(DWORD{DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP}, desc.Attr.CreationFlags);
  EXPECT_EQ(GetFileType(desc.Attr.Stdin), static_cast<DWORD>(FILE_TYPE_CHAR));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(desc.Attr.Stdin, &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(desc.Attr.Stdout, "x", 1, &n, nullptr));
  CloseHandle(desc.Attr.Stdin);
#else
  EXPECT_TRUE(desc.Attr.NewSession);
  struct stat st {}, null {};
  ASSERT_EQ(fstat(desc.Attr.Stdin, &st), 0);
  ASSERT_EQ(stat("/dev/null", &null), 0);
  EXPECT_EQ(st.st_rdev, null.st_rdev);
  EXPECT_EQ(write(desc.Attr.Stdout, "x", 1), 1);
  close(desc.Attr.Stdin);
#endif
}

}  // namespace
}  // namespace quastel::clientlaunchcalls
