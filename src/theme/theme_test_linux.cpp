// The desktop's colour-scheme setting, through stand-ins for gsettings on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"
#include "theme/theme.h"

namespace quastel::themecode {
namespace {

// Runs the detection with PATH holding only a gsettings that runs `script`
// (or no gsettings at all when `script` is empty).
unsigned detectWith(const std::string& script) {
  test::TempDir dir;
  if (!script.empty()) {
    test::writeFile(dir / "gsettings", "#!/bin/sh\n" + script + "\n");
    chmod((dir / "gsettings").c_str(), 0755);
  }
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.path().string() + ":/bin:/usr/bin").c_str(), 1);
  if (script.empty()) setenv("PATH", dir.path().c_str(), 1);
  testing::internal::CaptureStderr();
  unsigned v = DetectSystemTheme();
  std::string log = testing::internal::GetCapturedStderr();
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(log, "") << "no setting to read is not worth a warning on Linux";
  return v;
}

TEST(DetectSystemTheme, DesktopColourScheme) {
  struct Case {
    const char* script;
    unsigned want;
  } cases[] = {
      {R"(test "$*" = "get org.gnome.desktop.interface color-scheme" && echo "'prefer-light'")",
       variantLight},
      {"echo \"'prefer-dark'\"", variantDark},
      {"echo \"'default'\"", variantDark},
      {"echo \"'prefer-light'\"; exit 1", variantDark},  // a failing gsettings
      {"echo 'No such schema' >&2; exit 1", variantDark},
      {"sleep 5; echo \"'prefer-light'\"", variantDark},  // too slow to wait for
      {"", variantDark},                                  // no gsettings at all
  };
  for (const Case& c : cases) EXPECT_EQ(detectWith(c.script), c.want) << c.script;
}

}  // namespace
}  // namespace quastel::themecode
