#include "net/setup_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/held_files.h"
#include "core/paths.h"
#include "core/strings.h"
#include "support-net/devserver.h"
#include "support-net/scoped_env.h"
#include "support-net/served_store.h"
#include "support/temp_dir.h"

using namespace quastel;
using quastel::test::DevServer;
using quastel::test::TempDir;

namespace {

using SetupServerTest = test::ServedStoreTest;

// Points the temporary folder at a fresh one, to see what a download leaves.
class TempFolder {
 public:
  TempFolder()
      : tmp_("TMPDIR", toUtf8(dir_.path())), tmp2_("TMP", toUtf8(dir_.path())),
        temp_("TEMP", toUtf8(dir_.path())) {}
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path(), ec)) out.push_back(e.path());
    return out;
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  test::ScopedEnv tmp_, tmp2_, temp_;
};

}  // namespace

TEST_F(SetupServerTest, BothVersionsAreReadAndTrimmed) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"1.2.3\r\n", "1.2.3"},
      {"  version-7f3a \t\n", "version-7f3a"},
      {"\xC2\xA0" "2.3\xE2\x80\x83", "2.3"},  // no-break space, em space
      {"a b\n", "a b"},
      {"", ""},
      {" \r\n\t", ""},
  };
  for (const Case& c : cases) {
    put("version", c.body);
    put("bootstrapperversion", "\n" + c.body + " ");
    Result<std::string> client = getLatestClientVersion(setup);
    Result<std::string> boot = getLatestBootstrapperVersion(setup);
    ASSERT_TRUE(client.ok()) << client.error().message();
    ASSERT_TRUE(boot.ok()) << boot.error().message();
    EXPECT_EQ(*client, c.want) << c.body;
    EXPECT_EQ(*boot, c.want) << c.body;
  }
}

TEST_F(SetupServerTest, VersionStatusNot200FailsWithTheStatusText) {
  put("version", "1.0");
  put("bootstrapperversion", "1.0");
  struct Case {
    int status;
    std::string text;
  } cases[] = {{404, "404 Not Found"},
               {204, "204 No Content"},
               {206, "206 Partial Content"},
               {503, "503 Service Unavailable"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(server
                    .setFaults(sformat(R"({"/version": {"status": %d}, "/bootstrapperversion": {"status": %d}})",
                                       c.status, c.status))
                    .ok());
    Result<std::string> client = getLatestClientVersion(setup);
    Result<std::string> boot = getLatestBootstrapperVersion(setup);
    ASSERT_FALSE(client.ok());
    ASSERT_FALSE(boot.ok());
    EXPECT_EQ(client.error().message(), "server returned status: " + c.text);
    EXPECT_EQ(boot.error().message(), "server returned status: " + c.text);
  }
}

TEST_F(SetupServerTest, VersionWithoutReplyWrapsTheClientError) {
  SetupServer dead = test::makeSetupServer("localhost:1", server.caPem());
  Result<std::string> client = getLatestClientVersion(dead);
  Result<std::string> boot = getLatestBootstrapperVersion(dead);
  ASSERT_FALSE(client.ok());
  ASSERT_FALSE(boot.ok());
  EXPECT_TRUE(startsWith(client.error().message(),
                         "failed to fetch version: Get \"https://localhost:1/version\": "))
      << client.error().message();
  EXPECT_TRUE(startsWith(boot.error().message(),
                         "failed to fetch bootstrapper version: Get \"https://localhost:1/bootstrapperversion\": "))
      << boot.error().message();
  ASSERT_NE(client.error().cause(), nullptr);
  EXPECT_TRUE(client.error().hasCategory(curlCategory()));
}

TEST_F(SetupServerTest, VersionBodyReadErrorIsReturnedUnwrapped) {
  put("version", std::string(1000, '1'));
  ASSERT_TRUE(server.setFaults(R"({"/version": {"dropAfter": 10}})").ok());
  Result<std::string> r = getLatestClientVersion(setup);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_FALSE(startsWith(r.error().message(), "failed to fetch")) << r.error().message();
  EXPECT_FALSE(startsWith(r.error().message(), "server returned")) << r.error().message();
}

TEST_F(SetupServerTest, OversizedVersionRepliesAreRefused) {
  // At the limit the reply is read; past it, plain or gzip-encoded (where
  // only the decoded size counts), the request fails once it has read that
  // much, whatever the rest of the body would have been.
  const std::string atLimit = std::string(maxVersionReply - 3, ' ') + "1.0";
  put("version", atLimit);
  put("bootstrapperversion", atLimit);
  ASSERT_EQ(*getLatestClientVersion(setup), "1.0");
  ASSERT_EQ(*getLatestBootstrapperVersion(setup), "1.0");

  put("version", std::string(32 << 20, ' ') + "1.0");
  put("bootstrapperversion", std::string(maxVersionReply, ' ') + "1.0");
  for (const char* faults : {"{}", R"({"/version": {"gzip": true}, "/bootstrapperversion": {"gzip": true}})",
                             R"({"/version": {"chunked": true}})"}) {
    ASSERT_TRUE(server.setFaults(faults).ok());
    for (auto* get : {&getLatestClientVersion, &getLatestBootstrapperVersion}) {
      Result<std::string> r = (*get)(setup);
      ASSERT_FALSE(r.ok()) << faults;
      EXPECT_EQ(r.error().message(), "the version reply is larger than 4096 bytes") << faults;
      EXPECT_TRUE(r.error().is(std::errc::file_too_large));
    }
  }
}

TEST_F(SetupServerTest, VersionFollowsRedirectsToTheFinalReply) {
  put("version", "redirected-1\n");
  ASSERT_TRUE(server.setFaults(R"({"/version": {"redirects": 3}})").ok());
  Result<std::string> r = getLatestClientVersion(setup);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "redirected-1");
  EXPECT_EQ(*server.requestCount("/version"), 4);
}

TEST(SetupServerUrls, AreFormedFromTheHostAsGiven) {
  SetupServer s{"setup.example:8443", nullptr};
  EXPECT_EQ(s.url("version"), "https://setup.example:8443/version");
  EXPECT_EQ(clientArchiveUrl(s, "v1.2", "2016", "Windows"),
            "https://setup.example:8443/v1.2-2016Client-Windows.zip");
  // The parts go in as they are, not escaped.
  EXPECT_EQ(clientArchiveUrl(s, "a b", "2016", "Windows"), "https://setup.example:8443/a b-2016Client-Windows.zip");
}

TEST_F(SetupServerTest, DownloadMatchesTheServedBytesAndReportsUpToExactlyOne) {
  TempFolder tmp;
  const std::string data = test::pseudoRandomBytes(3 * 1024 * 1024 + 17);
  put("v1-2016Client-Windows.zip", data);
  std::vector<float> reports;
  DownloadResult r = downloadClientZip(*setup.http, clientArchiveUrl(setup, "v1", "2016", "Windows"),
                                       [&](float f) { reports.push_back(f); });
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.path.parent_path(), tmp.path());
  std::string name = toUtf8(r.path.filename());
  EXPECT_TRUE(startsWith(name, "client-") && name.size() > 11 &&
              name.substr(name.size() - 4) == ".zip")
      << name;
  EXPECT_EQ(test::readFile(r.path), data);
  ASSERT_GT(reports.size(), 1u);
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
  EXPECT_GT(reports.front(), 0.0f);
  EXPECT_EQ(reports.back(), 1.0f);
}

TEST_F(SetupServerTest, DownloadWithoutDeclaredLengthReportsNothingButWritesAll) {
  TempFolder tmp;
  const std::string data = test::pseudoRandomBytes(200 * 1024);
  put("a.zip", data);
  put("empty.zip", "");
  struct Case {
    std::string path, faults;
    std::string want;
  } cases[] = {
      {"/a.zip", R"({"/a.zip": {"gzip": true}})", data},
      {"/a.zip", R"({"/a.zip": {"chunked": true}})", data},
      // Trailer lines, a blank one among them: still one file with all of it.
      {"/a.zip", R"({"/a.zip": {"trailers": ["X-Checksum: 1", " "]}})", data},
      {"/empty.zip", "{}", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server.setFaults(c.faults).ok());
    int reports = 0;
    DownloadResult r = downloadClientZip(*setup.http, server.url(c.path), [&](float) { ++reports; });
    ASSERT_FALSE(r.error) << c.faults << ": " << r.error->message();
    const std::string got = test::readFile(r.path);
    EXPECT_TRUE(got == c.want) << c.faults << ": " << got.size() << " of " << c.want.size() << " bytes";
    EXPECT_EQ(reports, 0) << c.faults;
    heldfiles::remove(r.path);
    EXPECT_TRUE(tmp.files().empty()) << c.faults;
  }
}

TEST_F(SetupServerTest, DownloadStatusNot200CreatesNoFile) {
  TempFolder tmp;
  put("a.zip", "data");
  for (int status : {404, 500, 204, 206}) {
    ASSERT_TRUE(server.setFaults(sformat(R"({"/a.zip": {"status": %d}})", status)).ok());
    int reports = 0;
    DownloadResult r = downloadClientZip(*setup.http, server.url("/a.zip"), [&](float) { ++reports; });
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(startsWith(r.error->message(), sformat("bad status: %d ", status))) << r.error->message();
    EXPECT_TRUE(r.path.empty());
    EXPECT_EQ(reports, 0);
  }
  ASSERT_TRUE(server.clearFaults().ok());
  DownloadResult missing = downloadClientZip(*setup.http, server.url("/nothing.zip"), nullptr);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "bad status: 404 Not Found");
  EXPECT_TRUE(tmp.files().empty());
}

TEST_F(SetupServerTest, DownloadThatBreaksOffReturnsThePartialFile) {
  TempFolder tmp;
  const std::string data = test::pseudoRandomBytes(300 * 1024);
  put("a.zip", data);
  for (const char* faults : {R"({"/a.zip": {"dropAfter": 100000}})",
                             R"({"/a.zip": {"contentLength": 400000}})"}) {
    ASSERT_TRUE(server.setFaults(faults).ok());
    float last = 0;
    DownloadResult r = downloadClientZip(*setup.http, server.url("/a.zip"), [&](float f) { last = f; });
    ASSERT_TRUE(r.error) << faults;
    EXPECT_EQ(r.error->cause(), nullptr);
    ASSERT_FALSE(r.path.empty()) << faults;
    std::string got = test::readFile(r.path);
    EXPECT_LT(last, 1.0f);
    EXPECT_EQ(got, data.substr(0, got.size())) << faults;
    // The download holds its file until the caller is done with it.
    heldfiles::remove(r.path);
  }
  EXPECT_TRUE(tmp.files().empty());
}

TEST(Download, UnparsableUrlAndMissingReplyFailWithoutAFile) {
  TempFolder tmp;
  auto http = test::makeTestClient("");
  DownloadResult bad = downloadClientZip(*http, "https://[::1/x.zip", nullptr);
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(startsWith(bad.error->message(), "parse \"https://[::1/x.zip\": ")) << bad.error->message();
  EXPECT_TRUE(bad.path.empty());
  DownloadResult dead = downloadClientZip(*http, "https://localhost:1/x.zip", nullptr);
  ASSERT_TRUE(dead.error);
  EXPECT_TRUE(startsWith(dead.error->message(), "Get \"https://localhost:1/x.zip\": "))
      << dead.error->message();
  EXPECT_EQ(dead.error->cause(), nullptr);
  EXPECT_TRUE(dead.path.empty());
  EXPECT_TRUE(tmp.files().empty());
}

TEST_F(SetupServerTest, DownloadFailsWhenNoTemporaryFileCanBeMade) {
  put("a.zip", "data");
  TempDir parent;
  const std::string missing = toUtf8(parent / "missing");
  test::ScopedEnv a("TMPDIR", missing), b("TMP", missing), c("TEMP", missing);
  DownloadResult r = downloadClientZip(*server.client(), server.url("/a.zip"), nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.path.empty());
  EXPECT_FALSE(fs::exists(parent / "missing"));
}

TEST(ProgressWriterTest, ReportsFractionsOnlyWithAPositiveTotal) {
  TempDir dir;
  for (int64_t total : {int64_t{-1}, int64_t{0}, int64_t{8}}) {
    Result<files::File> f = files::createOrTruncate(dir / "out");
    ASSERT_TRUE(f) << f.error().message();
    std::vector<float> reports;
    ProgressWriter w{total, 0, &*f, [&](float x) { reports.push_back(x); }};
    ASSERT_EQ(*w.Write("abcd"), 4u);
    ASSERT_EQ(*w.Write("efgh"), 4u);
    ASSERT_TRUE(f->close());
    EXPECT_EQ(test::readFile(dir / "out"), "abcdefgh");
    EXPECT_EQ(w.Written, 8);
    if (total > 0)
      EXPECT_EQ(reports, (std::vector<float>{0.5f, 1.0f}));
    else
      EXPECT_TRUE(reports.empty()) << total;
  }
}

TEST(ProgressWriterTest, RoundsCountsToFloatBeforeDividing) {
  // 2^24 + 1 is no float: it rounds to 2^24, so the fraction reads exactly 1
  // while one byte is still missing.
  TempDir dir;
  Result<files::File> f = files::createOrTruncate(dir / "out");
  ASSERT_TRUE(f) << f.error().message();
  float got = -1;
  ProgressWriter w{(1 << 24) + 1, (1 << 24) - 2, &*f, [&](float x) { got = x; }};
  ASSERT_TRUE(w.Write("ab").ok());
  EXPECT_EQ(w.Written, 1 << 24);
  EXPECT_EQ(got, 1.0f);
}

TEST(ProgressWriterTest, FailedWriteIsNotCountedOrReported) {
  TempDir dir;
  test::writeFile(dir / "ro", "");
  Result<files::File> f = files::openRead(dir / "ro");  // writes fail
  ASSERT_TRUE(f) << f.error().message();
  int reports = 0;
  ProgressWriter w{100, 10, &*f, [&](float) { ++reports; }};
  Result<size_t> r = w.Write("abcd");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(startsWith(r.error().message(), "write " + toUtf8(dir / "ro") + ": "))
      << r.error().message();
  EXPECT_EQ(w.Written, 10);
  EXPECT_EQ(reports, 0);
}

TEST_F(SetupServerTest, TrickledDownloadArrivesWhole) {
  TempFolder tmp;
  const std::string data = test::pseudoRandomBytes(64 * 1024);
  put("a.zip", data);
  ASSERT_TRUE(server.setFaults(R"({"/a.zip": {"trickle": [4096, 5]}})").ok());
  std::vector<float> reports;
  DownloadResult r = downloadClientZip(*setup.http, server.url("/a.zip"), [&](float f) { reports.push_back(f); });
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(test::readFile(r.path), data);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 1.0f);
#ifndef _WIN32
  EXPECT_EQ(fs::status(r.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A paused reply holds the download at a known byte: the point where later
// tests stop the program.
TEST_F(SetupServerTest, PausedDownloadHoldsAtTheByteAndGoesOnAfterRelease) {
  TempFolder tmp;
  const std::string data = test::pseudoRandomBytes(100000);
  put("a.zip", data);
  ASSERT_TRUE(server.setFaults(R"({"/a.zip": {"pauseAfter": 30000}})").ok());
  DownloadResult r;
  std::thread t([&] { r = downloadClientZip(*setup.http, server.url("/a.zip"), nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto heldFile = [&]() -> std::optional<fs::path> {
    for (const fs::path& p : tmp.files()) {
      std::error_code ec;
      if (fs::file_size(p, ec) == 30000) return p;
    }
    return std::nullopt;
  };
  while ((*server.pausedCount("/a.zip") < 1 || !heldFile()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool held = heldFile().has_value();
  Status released = server.release();
  t.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(released.ok()) << released.error().message();
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(test::readFile(r.path), data);
}
