/*
 * Exercises the version queries, the URL forming, the kept-download logic and the progress
 * counter, mostly against a test server whose replies are bent by JSON fault settings per URL
 * path. A server test puts bytes into the store, sets faults, calls the function under test and
 * then checks the result together with what is left on disk. The continuation tests run downloads
 * over the same pair of paths, so what one run leaves is the input of the next, and they also read
 * the server's record of requests. A download keeps its hold on the archive file after returning,
 * so a test ends that hold to play the end of a run.
 */
#include "net/setup_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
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

// A folder for the downloaded archive and its info file, to see what a
// download leaves.
class Into {
 public:
  // With the error_code overload a folder that cannot be opened gives an empty list instead of an
  // exception. The entries come in no particular order.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path(), ec)) out.push_back(e.path());
    return out;
  }
  const fs::path& path() const { return dir_.path(); }
  // A hold outlives the DownloadResult, so it is dropped here too for a test that leaves early on
  // a failed ASSERT. The destructor body runs before the members go, so the path and its folder
  // still exist at this point.
  ~Into() { heldfiles::release(archive.file); }
  // Done with it, as the installation is: the hold ends, the files go.
  void discard() const {
    heldfiles::remove(archive.file);
    // The info file is never held, so a plain remove does. It may not exist, as after a reply
    // without a length, and then fs::remove just returns false.
    fs::remove(archive.info);
  }

 private:
  // Must stay declared before archive: members are initialised in declaration order, and archive's
  // paths are built from this folder.
  TempDir dir_;

 public:
  const PartialArchive archive{dir_ / "a.zip.partial", dir_ / "a.zip.partial.info"};
};

}  // namespace

TEST_F(SetupServerTest, BothVersionsAreReadAndTrimmed) {
  // Only the ends are trimmed, so "a b" keeps its blank. An empty or all-blank reply is a success
  // with an empty text, which a caller has to expect.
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
    // The extra line feed and blank make the second endpoint serve other bytes than the first,
    // while the trimmed text has to come out the same.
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
  // Success codes other than 200 are refused as well: a 204 has no text to give, and a 206 is not
  // known to be the whole of it.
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
  // Nothing is expected to listen on port 1, so no response head arrives and getVersion takes its
  // no-reply branch, the only one that uses the wrapping format.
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
  // The %w in that format keeps the client's error as the cause, so a caller can still recognise a
  // curl failure beneath the added text.
  ASSERT_NE(client.error().cause(), nullptr);
  EXPECT_TRUE(client.error().hasCategory(curlCategory()));
}

TEST_F(SetupServerTest, VersionBodyReadErrorIsReturnedUnwrapped) {
  put("version", std::string(1000, '1'));
  // The head arrives with status 200 and the body stops after 10 of its 1000 bytes. There is a
  // reply and an error at once, so getVersion passes the status check and hands back the
  // transfer's error as it is.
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
  // 4093 blanks and the three characters of "1.0" make 4096 bytes, the limit itself. The blanks
  // count because the size is checked before the text is trimmed.
  put("version", atLimit);
  put("bootstrapperversion", atLimit);
  ASSERT_EQ(*getLatestClientVersion(setup), "1.0");
  ASSERT_EQ(*getLatestBootstrapperVersion(setup), "1.0");

  // One body is far past the limit, the other only three bytes past it. The version stands behind
  // the blanks, so a reply silently cut at 4096 bytes would trim to an empty text and pass as a
  // success, which the check below would catch.
  put("version", std::string(32 << 20, ' ') + "1.0");
  put("bootstrapperversion", std::string(maxVersionReply, ' ') + "1.0");
  for (const char* faults : {"{}", R"({"/version": {"gzip": true}, "/bootstrapperversion": {"gzip": true}})",
                             R"({"/version": {"chunked": true}})"}) {
    // The last set of faults names only /version, so in that round the bootstrapper reply is still
    // a plain one.
    ASSERT_TRUE(server.setFaults(faults).ok());
    for (auto* get : {&getLatestClientVersion, &getLatestBootstrapperVersion}) {
      Result<std::string> r = (*get)(setup);
      ASSERT_FALSE(r.ok()) << faults;
      // getVersion replaces the client's error with a message of its own but gives it the same
      // code, so callers can test for file_too_large without reading the text.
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
  // Three redirects and the final reply make four requests, all counted under this path.
  EXPECT_EQ(*server.requestCount("/version"), 4);
}

TEST(SetupServerUrls, AreFormedFromTheHostAsGiven) {
  // Forming a URL reads only the host, so a null client is enough here.
  SetupServer s{"setup.example:8443", nullptr};
  EXPECT_EQ(s.url("version"), "https://setup.example:8443/version");
  EXPECT_EQ(clientArchiveUrl(s, "v1.2", "2016", "Windows"),
            "https://setup.example:8443/v1.2-2016Client-Windows.zip");
  // The parts go in as they are, not escaped.
  EXPECT_EQ(clientArchiveUrl(s, "a b", "2016", "Windows"), "https://setup.example:8443/a b-2016Client-Windows.zip");
}

TEST_F(SetupServerTest, DownloadMatchesTheServedBytesAndReportsUpToExactlyOne) {
  Into tmp;
  // The 17 bytes over 3 MiB keep the size off any round block boundary, so the last piece is a
  // partial one.
  const std::string data = test::pseudoRandomBytes(3 * 1024 * 1024 + 17);
  put("v1-2016Client-Windows.zip", data);
  std::vector<float> reports;
  DownloadResult r = downloadClientZip(*setup.http, clientArchiveUrl(setup, "v1", "2016", "Windows"),
                                       tmp.archive, [&](float f) { reports.push_back(f); });
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.path, tmp.archive.file);
  EXPECT_EQ(r.resumedAt, 0u);
  EXPECT_EQ(test::readFile(r.path), data);
  ASSERT_GT(reports.size(), 1u);
  // Equal neighbours are allowed, since two counts can round to the same float.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
  // A fresh download reports only after a successful write, so there is no opening report of zero.
  EXPECT_GT(reports.front(), 0.0f);
  // Exact comparison is right here: at the end Written equals Total, both convert to the same
  // float, and the quotient is exactly 1.
  EXPECT_EQ(reports.back(), 1.0f);
}

TEST_F(SetupServerTest, DownloadWithoutDeclaredLengthReportsNothingButWritesAll) {
  Into tmp;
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
  // ProgressWriter divides only by a Total above 0, so neither an unknown length nor an empty
  // archive reports anything. The file is made when the 200 arrives, before any data, so even the
  // empty archive has a path to read.
  for (const Case& c : cases) {
    ASSERT_TRUE(server.setFaults(c.faults).ok());
    int reports = 0;
    DownloadResult r =
        downloadClientZip(*setup.http, server.url(c.path), tmp.archive, [&](float) { ++reports; });
    ASSERT_FALSE(r.error) << c.faults << ": " << r.error->message();
    const std::string got = test::readFile(r.path);
    EXPECT_TRUE(got == c.want) << c.faults << ": " << got.size() << " of " << c.want.size() << " bytes";
    EXPECT_EQ(reports, 0) << c.faults;
    // Without a length there is nothing a later run could continue.
    EXPECT_FALSE(fs::exists(tmp.archive.info)) << c.faults;
    // The next round needs an empty folder: an archive without an info file would count as kept
    // bytes that cannot be continued, and would be removed with a log line first.
    tmp.discard();
  }
}

TEST_F(SetupServerTest, DownloadStatusNot200CreatesNoFile) {
  Into tmp;
  put("a.zip", "data");
  // A 206 is refused too, because a plain GET asked for no range. The status is checked before
  // begin() touches the disk, which is why no path comes back.
  for (int status : {404, 500, 204, 206}) {
    ASSERT_TRUE(server.setFaults(sformat(R"({"/a.zip": {"status": %d}})", status)).ok());
    int reports = 0;
    DownloadResult r =
        downloadClientZip(*setup.http, server.url("/a.zip"), tmp.archive, [&](float) { ++reports; });
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(startsWith(r.error->message(), sformat("bad status: %d ", status))) << r.error->message();
    EXPECT_TRUE(r.path.empty());
    EXPECT_EQ(reports, 0);
  }
  ASSERT_TRUE(server.clearFaults().ok());
  // The null callback becomes an empty std::function, which the download tests before each call.
  DownloadResult missing = downloadClientZip(*setup.http, server.url("/nothing.zip"), tmp.archive, nullptr);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "bad status: 404 Not Found");
  EXPECT_TRUE(tmp.files().empty());
}

TEST_F(SetupServerTest, DownloadThatBreaksOffReturnsThePartialFile) {
  Into tmp;
  const std::string data = test::pseudoRandomBytes(300 * 1024);
  put("a.zip", data);
  // The first reply is cut after 100000 of 307200 bytes. The second declares 400000 but has only
  // 307200 to send, so its fraction ends near 0.77 and the transfer fails for the missing rest.
  for (const char* faults : {R"({"/a.zip": {"dropAfter": 100000}})",
                             R"({"/a.zip": {"contentLength": 400000}})"}) {
    ASSERT_TRUE(server.setFaults(faults).ok());
    float last = 0;
    DownloadResult r =
        downloadClientZip(*setup.http, server.url("/a.zip"), tmp.archive, [&](float f) { last = f; });
    ASSERT_TRUE(r.error) << faults;
    EXPECT_EQ(r.error->cause(), nullptr);
    ASSERT_FALSE(r.path.empty()) << faults;
    std::string got = test::readFile(r.path);
    EXPECT_LT(last, 1.0f);
    // The partial file must be a true prefix of the archive, because a later run appends the
    // missing bytes directly behind it.
    EXPECT_EQ(got, data.substr(0, got.size())) << faults;
    // The download holds its file until the caller is done with it.
    EXPECT_FALSE(files::holdExclusive(r.path).ok());
    // Without this the second round could find the first one's bytes and info file and ask for a
    // range instead of the whole archive.
    tmp.discard();
  }
  EXPECT_TRUE(tmp.files().empty());
}

TEST(Download, UnparsableUrlAndMissingReplyFailWithoutAFile) {
  Into tmp;
  auto http = test::makeTestClient("");
  // The bracket is never closed, so validateUrl refuses the URL before any request is made or any
  // kept file looked at.
  DownloadResult bad = downloadClientZip(*http, "https://[::1/x.zip", tmp.archive, nullptr);
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(startsWith(bad.error->message(), "parse \"https://[::1/x.zip\": ")) << bad.error->message();
  EXPECT_TRUE(bad.path.empty());
  // This URL is well formed but gets no response. finish() then reports the transfer's own error,
  // unwrapped, unlike the version queries.
  DownloadResult dead = downloadClientZip(*http, "https://localhost:1/x.zip", tmp.archive, nullptr);
  ASSERT_TRUE(dead.error);
  EXPECT_TRUE(startsWith(dead.error->message(), "Get \"https://localhost:1/x.zip\": "))
      << dead.error->message();
  EXPECT_EQ(dead.error->cause(), nullptr);
  EXPECT_TRUE(dead.path.empty());
  EXPECT_TRUE(tmp.files().empty());
}

TEST_F(SetupServerTest, DownloadFailsWhenTheArchiveFileCannotBeMade) {
  put("a.zip", "data");
  TempDir parent;
  test::writeFile(parent / "file", "a file where the folder should be");
  // The parent of both paths is a regular file, so making the folder fails after the 200 has
  // arrived. begin() stops the transfer with that error, and the path stays empty because the hold
  // was never taken.
  const PartialArchive into{parent / "file" / "a.zip.partial", parent / "file" / "a.zip.partial.info"};
  DownloadResult r = downloadClientZip(*server.client(), server.url("/a.zip"), into, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.path.empty());
  EXPECT_EQ(test::readFile(parent / "file"), "a file where the folder should be");
}

TEST(PartialInfoTest, ReadsOnlyWhatItWrites) {
  // The URL and the date contain blanks on purpose: a field's value is the whole rest of the line
  // after the one space behind its key.
  const PartialInfo info{"https://host:1/a b-2016Client-Windows.zip", 123456789012,
                         "Wed, 21 Oct 2015 07:28:00 GMT"};
  const std::string text = formatPartialInfo(info);
  EXPECT_EQ(text,
            "Quastel partial download 1\n"
            "url https://host:1/a b-2016Client-Windows.zip\n"
            "length 123456789012\n"
            "validator Wed, 21 Oct 2015 07:28:00 GMT\n");
  EXPECT_EQ(parsePartialInfo(text), info);
  EXPECT_EQ(parsePartialInfo(formatPartialInfo({"u", 1, "\"x\""})), (PartialInfo{"u", 1, "\"x\""}));
  // The longest length it writes: 19 digits.
  EXPECT_EQ(parsePartialInfo(formatPartialInfo({"u", 9999999999999999999u, "\"x\""})),
            (PartialInfo{"u", 9999999999999999999u, "\"x\""}));
  // This text parses, and the ones below vary it.
  const std::string good = "Quastel partial download 1\nurl u\nlength 10\nvalidator \"x\"\n";
  // The length must read exactly as it is written: no sign, padding, exponent or leading zero,
  // which also rules out 0. The digit limit is a rule of its own: 10000000000000000000 still fits
  // in 64 bits but has 20 digits and is refused. A missing last line feed counts as damage, since
  // it means the text was cut off.
  for (const std::string& bad : std::vector<std::string>{
           std::string(),
           good.substr(0, good.size() - 1),                            // cut off in its last line
           "Quastel partial download 2\nurl u\nlength 10\nvalidator \"x\"\n",  // another format
           "Quastel partial download 1\nurl u\nlength 10\n",           // no validator
           "Quastel partial download 1\nurl u\nlength 10\nvalidator \n",
           "Quastel partial download 1\nurl u\nlength 0\nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength 010\nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength -1\nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength 99999999999999999999\nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength 10000000000000000000\nvalidator \"x\"\n",  // 20 digits
           "Quastel partial download 1\nurl u\nlength +1\nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength  1\nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength 1 \nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength 1e3\nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength \nvalidator \"x\"\n",
           "Quastel partial download 1\nurl u\nlength 10\r\nvalidator \"x\"\n",
           "Quastel partial download 1\nlength 10\nurl u\nvalidator \"x\"\n",  // another order
           good + "extra\n",
       })
    EXPECT_FALSE(parsePartialInfo(bad)) << bad;
}

// The next run continues what a run that broke off kept: the reply to its
// range decides whether the kept bytes stay (a 206 of exactly the rest) or
// the archive comes whole again, and the server sees only what is missing.
TEST_F(SetupServerTest, ADownloadThatBrokeOffIsContinuedByTheNextOne) {
  // A complete archive is confirmed from byte 100000 - 65536 = 34464 on, which gives the
  // "bytes=34464-99999" in the cases below.
  constexpr uint64_t size = 100000;
  put("a.zip", test::pseudoRandomBytes(size));
  const std::string url = server.url("/a.zip");
  struct Case {
    const char* name;
    uint64_t kept;        // bytes the first run got before its connection dropped
    std::string faults;   // for the next run
    bool replaced;        // the file written anew between the runs
    // The next run's requests, "range status", and the body bytes of the last.
    std::vector<std::string> requests;
    // For a complete archive this is 65536 although nothing is missing: the tail is fetched for
    // comparison and not written.
    uint64_t lastBytes;
    // Equal to the kept count when the bytes were continued, and 0 whenever the archive came from
    // its first byte.
    uint64_t resumedAt;
    std::string why;      // the start-over's log line, from its reason on
  } cases[] = {
      {"drop early", 1000, "{}", false, {"bytes=1000-99999 206"}, size - 1000, 1000, ""},
      {"drop at 70 %", 70000, "{}", false, {"bytes=70000-99999 206"}, size - 70000, 70000, ""},
      {"one byte short", size - 1, "{}", false, {"bytes=99999-99999 206"}, 1, size - 1, ""},
      {"complete: its last 64 KiB confirmed", size, "{}", false, {"bytes=34464-99999 206"}, 65536, size, ""},
      {"changed on the server", 70000, "{}", true, {"bytes=70000-99999 200"}, size, 0,
       "the server sent the whole archive for the rest (it changed, or the server sends no ranges)"},
      {"complete, changed on the server", size, "{}", true, {"bytes=34464-99999 200"}, size, 0,
       "the server sent the whole archive for the rest"},
      {"a server without ranges", 70000, R"({"ranges": "none"})", false, {"bytes=70000-99999 200"}, size, 0,
       "the server sent the whole archive for the rest"},
      {"a 200 to the range", 70000, R"({"ranges": "whole"})", false, {"bytes=70000-99999 200"}, size, 0,
       "the server sent the whole archive for the rest"},
      {"a wrong Content-Range", 70000, R"({"ranges": "shifted"})", false, {"bytes=70000-99999 206", "- 200"},
       size, 0, "the server sent bytes 69999-99998 when asked for 70000-99999"},
      {"another total", 70000, R"({"ranges": "wrongTotal"})", false, {"bytes=70000-99999 206", "- 200"},
       size, 0, "the archive's length changed from 100000 to 100001 bytes"},
      {"416 to the range", 70000, R"({"status": 416, "times": 2})", false, {"bytes=70000-99999 416", "- 200"},
       size, 0, "the server answered the range with 416 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Into tmp;
    ASSERT_TRUE(server.reset());
    // When kept equals size no drop is set: the first run finishes, and its two files stay behind
    // for the next run to confirm.
    if (c.kept < size) {
      ASSERT_TRUE(server.setFaults(sformat(R"({"/a.zip": {"dropAfter": %d}})", c.kept)));
    }
    DownloadResult first = downloadClientZip(*setup.http, url, tmp.archive, nullptr);
    ASSERT_EQ(first.error.has_value(), c.kept < size);
    heldfiles::release(tmp.archive.file);  // the run ends
    // The next run takes its starting offset from the file's size, so each byte received before
    // the drop has to have reached the file.
    ASSERT_EQ(fs::file_size(tmp.archive.file), c.kept);
    // The info file is written when the reply's head arrives, so it is there even after a drop at
    // 1000 bytes.
    ASSERT_TRUE(fs::exists(tmp.archive.info));
    if (c.replaced) {
      ASSERT_TRUE(server.replaceFile("/a.zip"));
    }
    ASSERT_TRUE(server.setFaults(sformat(R"({"/a.zip": %s})", c.faults)));
    // The first run's requests are in the server's record too; this count is used to leave them
    // out.
    const int before = *server.requestCount("/a.zip");

    // The log is opened only around the second run and closed before it is read, so the lines
    // searched below are that run's alone.
    TempDir logs;
    ASSERT_TRUE(log::openFile(logs.path()));
    std::vector<float> reports;
    DownloadResult next =
        downloadClientZip(*setup.http, url, tmp.archive, [&](float f) { reports.push_back(f); });
    log::closeFile();
    ASSERT_FALSE(next.error) << next.error->message();
    EXPECT_EQ(next.path, tmp.archive.file);
    EXPECT_EQ(next.resumedAt, c.resumedAt);
    // Compared with the store as it is now, since the file may have been written anew after the
    // first run.
    EXPECT_TRUE(test::readFile(next.path) == test::readFile(store / "a.zip"));

    nlohmann::json transfers = nlohmann::json::parse(*server.transfers("/a.zip"));
    std::vector<std::string> requests;
    // Turns each later request into "range status", with "-" for a request without a range, so a
    // refused range followed by a plain GET reads as two entries in order.
    for (const auto& t : transfers) {
      if (t["n"].get<int>() <= before) continue;
      const std::string range = t["range"].is_null() ? "-" : t["range"].get<std::string>();
      requests.push_back(sformat("%s %d", range, t["status"].get<int>()));
    }
    EXPECT_EQ(requests, c.requests);
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.back()["bytes"].get<uint64_t>(), c.lastBytes);

    // The bar starts where the kept bytes end and never runs back.
    ASSERT_FALSE(reports.empty());
    // resume() reports before its first new chunk, so 70000 kept bytes start the bar at 0.7. A
    // confirmed complete archive reports 1.0 a single time, which is then both the first and the
    // last report.
    if (c.resumedAt) {
      EXPECT_EQ(reports.front(), static_cast<float>(c.resumedAt) / static_cast<float>(size));
    }
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1], reports[i]);
    EXPECT_EQ(reports.back(), 1.0f);
    // Whether it was left from the first run or rewritten by a start-over, the info file has to
    // describe the finished archive: it stays until the caller is done with the download.
    std::optional<PartialInfo> info = parsePartialInfo(test::readFile(tmp.archive.info));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->length, size);
    std::string log;
    for (const auto& e : fs::directory_iterator(logs.path())) log += test::readFile(e.path());
    if (c.why.empty()) {
      EXPECT_EQ(log.find("from the start"), std::string::npos) << log;
    } else {
      // A case may give only the beginning of the reason, as the search needs no match up to the
      // line's end.
      EXPECT_NE(log.find("Downloading " + url + " from the start: " + c.why), std::string::npos) << log;
    }
  }
}

// What the next run cannot continue is not asked for: it is removed and the
// archive comes whole. A reply that fails keeps the bytes for the run after.
TEST_F(SetupServerTest, KeptBytesThatCannotBeContinuedAreReplaced) {
  constexpr uint64_t size = 50000;
  put("a.zip", test::pseudoRandomBytes(size));
  const std::string url = server.url("/a.zip");
  const std::string served = test::readFile(store / "a.zip");
  Into tmp;
  // Sets up the files as an earlier run might have left them. The old info file goes first, so
  // passing no info really leaves none.
  auto keep = [&](const std::string& bytes, const std::optional<std::string>& info) {
    test::writeFile(tmp.archive.file, bytes);
    fs::remove(tmp.archive.info);
    if (info) test::writeFile(tmp.archive.info, *info);
  };
  // Learns the validator this server sends by downloading once and reading the info file. The hold
  // is released so that keep() can replace the archive. If the info does not parse, the result is
  // empty and the check below stops the test.
  auto validator = [&] {
    DownloadResult r = downloadClientZip(*setup.http, url, tmp.archive, nullptr);
    EXPECT_FALSE(r.error);
    heldfiles::release(tmp.archive.file);
    return parsePartialInfo(test::readFile(tmp.archive.info)).value_or(PartialInfo{}).validator;
  };
  const std::string v = validator();
  ASSERT_FALSE(v.empty());
  // In each case only one thing stands in the way: the first three hold a true prefix of the
  // archive, and the last has a correct info file but 50001 bytes for a length of 50000.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> info;
  } cases[] = {
      {"no info file", served.substr(0, 100), std::nullopt},
      {"a damaged info file", served.substr(0, 100), "Quastel partial download 1\nurl "},
      {"another URL", served.substr(0, 100), formatPartialInfo({url + "x", size, v})},
      {"more bytes than the archive has", served + "x", formatPartialInfo({url, size, v})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keep(c.bytes, c.info);
    ASSERT_TRUE(server.reset());
    DownloadResult r = downloadClientZip(*setup.http, url, tmp.archive, nullptr);
    heldfiles::release(tmp.archive.file);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.resumedAt, 0u);
    EXPECT_TRUE(test::readFile(tmp.archive.file) == served);
    nlohmann::json transfers = nlohmann::json::parse(*server.transfers("/a.zip"));
    // A single request without a range shows that the kept part was rejected from the files alone,
    // before the server was asked anything.
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_TRUE(transfers[0]["range"].is_null());
  }

  // A server that fails the range: nothing kept is lost.
  keep(served.substr(0, 30000), formatPartialInfo({url, size, v}));
  // A 503 is recorded as a final error and not as a reason to start over, so no plain GET follows
  // that would truncate the file.
  ASSERT_TRUE(server.setFaults(R"({"/a.zip": {"status": 503}})"));
  DownloadResult r = downloadClientZip(*setup.http, url, tmp.archive, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "bad status: 503 Service Unavailable");
  // Neither file was opened for writing, so the 30000 bytes and their info must be unchanged for a
  // later run to use.
  EXPECT_TRUE(test::readFile(tmp.archive.file) == served.substr(0, 30000));
  EXPECT_EQ(parsePartialInfo(test::readFile(tmp.archive.info)), (PartialInfo{url, size, v}));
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
    // With a total of 8 the two writes give 4/8 and 8/8. For -1 and 0 the bytes are still counted,
    // only the report is left out.
    if (total > 0)
      EXPECT_EQ(reports, (std::vector<float>{0.5f, 1.0f}));
    else
      EXPECT_TRUE(reports.empty()) << total;
  }
}

TEST(ProgressWriterTest, FractionsOfALargeDownloadRiseToExactlyOne) {
  // Counts past 2^24, where a float no longer holds every count: the bar
  // still never goes back, never passes full, and is full at the end.
  TempDir dir;
  Result<files::File> f = files::createOrTruncate(dir / "out");
  ASSERT_TRUE(f) << f.error().message();
  // The total is 16777219, which as a float becomes 16777220, because above 2^24 only even counts
  // can be held. Rounding never reverses the order of two counts, so the quotients cannot fall,
  // and the last one divides equal floats.
  const int64_t total = (int64_t{1} << 24) + 3;
  std::vector<float> reports;
  // Starting 8 bytes short lets eight one-byte writes cross 2^24 without a file of that size:
  // Written is only a counter and need not match the file.
  ProgressWriter w{total, total - 8, &*f, [&](float x) { reports.push_back(x); }};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(w.Write("x").ok());
  EXPECT_EQ(w.Written, total);
  ASSERT_EQ(reports.size(), 8u);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_GE(reports[i], i ? reports[i - 1] : 0.0f) << i;
    EXPECT_LE(reports[i], 1.0f) << i;
  }
  EXPECT_EQ(reports.back(), 1.0f);
}

TEST(ProgressWriterTest, FailedWriteIsNotCountedOrReported) {
  TempDir dir;
  test::writeFile(dir / "ro", "");
  Result<files::File> f = files::openRead(dir / "ro");  // writes fail
  ASSERT_TRUE(f) << f.error().message();
  int reports = 0;
  // A starting count of 10 shows that a failed write leaves the value as it was and does not reset
  // it: Write returns the error before it counts or reports.
  ProgressWriter w{100, 10, &*f, [&](float) { ++reports; }};
  Result<size_t> r = w.Write("abcd");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(startsWith(r.error().message(), "write " + toUtf8(dir / "ro") + ": "))
      << r.error().message();
  EXPECT_EQ(w.Written, 10);
  EXPECT_EQ(reports, 0);
}

TEST_F(SetupServerTest, TrickledDownloadArrivesWhole) {
  Into tmp;
  const std::string data = test::pseudoRandomBytes(64 * 1024);
  put("a.zip", data);
  ASSERT_TRUE(server.setFaults(R"({"/a.zip": {"trickle": [4096, 5]}})").ok());
  std::vector<float> reports;
  DownloadResult r =
      downloadClientZip(*setup.http, server.url("/a.zip"), tmp.archive, [&](float f) { reports.push_back(f); });
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(test::readFile(r.path), data);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 1.0f);
#ifndef _WIN32
  // Outside Windows the archive must be readable and writable by its owner alone. Windows has no
  // such permission bits to compare.
  EXPECT_EQ(fs::status(r.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// A paused reply holds the download at a known byte: the point where later
// tests stop the program.
TEST_F(SetupServerTest, PausedDownloadHoldsAtTheByteAndGoesOnAfterRelease) {
  Into tmp;
  const std::string data = test::pseudoRandomBytes(100000);
  put("a.zip", data);
  ASSERT_TRUE(server.setFaults(R"({"/a.zip": {"pauseAfter": 30000}})").ok());
  // Filled in by the download thread and read only after the join.
  DownloadResult r;
  std::thread t([&] { r = downloadClientZip(*setup.http, server.url("/a.zip"), tmp.archive, nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Finds the archive by its size: the info file beside it is only a few short lines, and a size
  // that cannot be read does not come out as 30000.
  auto heldFile = [&]() -> std::optional<fs::path> {
    for (const fs::path& p : tmp.files()) {
      std::error_code ec;
      if (fs::file_size(p, ec) == 30000) return p;
    }
    return std::nullopt;
  };
  // Both conditions are needed, since the server can have paused before the client has written the
  // last bytes it was sent. The deadline ends the wait if that state never comes.
  while ((*server.pausedCount("/a.zip") < 1 || !heldFile()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Noted before the release, after which the file grows past 30000 bytes.
  const bool held = heldFile().has_value();
  Status released = server.release();
  // The join comes before the first ASSERT: leaving the test with a thread still joinable would
  // terminate the whole program. The release has to precede it, or the paused download could not
  // finish.
  t.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(released.ok()) << released.error().message();
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(test::readFile(r.path), data);
}
