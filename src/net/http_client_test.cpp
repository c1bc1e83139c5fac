#include "net/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "support-net/devserver.h"
#include "support-net/scoped_env.h"
#include "support-net/served_store.h"
#include "support/temp_dir.h"

using namespace quastel;
using quastel::test::DevServer;
using quastel::test::TempDir;

namespace {

class HttpClientTest : public test::ServedStoreTest {
 protected:
  void SetUp() override {
    put("file", "hello\n");
    ServedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    http = setup.http;
  }

  // A GET whose reply must not arrive; returns the error.
  Error refused(HttpClient& client, const std::string& url) {
    HttpClient::TextResult r = client.getText(url);
    EXPECT_FALSE(r.reply) << url << " gave " << r.reply->response.statusText;
    EXPECT_TRUE(r.error);
    if (!r.error) return Error("no error");
    EXPECT_TRUE(startsWith(r.error->message(), sformat("Get \"%s\": ", url))) << r.error->message();
    return *r.error;
  }

  std::shared_ptr<HttpClient> http;
};

std::error_code curlError(CURLcode c) { return {static_cast<int>(c), curlCategory()}; }

// A handler that keeps the reply's head and its whole body.
struct Recording {
  std::optional<HttpResponse> head;
  std::string body;
  HttpHandler handler() {
    HttpHandler h;
    h.onResponse = [this](const HttpResponse& r) {
      head = r;
      return true;
    };
    h.onData = [this](std::string_view chunk) -> std::optional<Error> {
      body.append(chunk);
      return std::nullopt;
    };
    return h;
  }
};

}  // namespace

TEST_F(HttpClientTest, StatusTextIsTheCodeAndTheReasonPhrase) {
  for (auto [status, text] : {std::pair{404, "404 Not Found"}, {503, "503 Service Unavailable"},
                              {200, "200 OK"}, {302, "302 Found"}}) {
    ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"status": %d}})", status)).ok());
    HttpClient::TextResult r = http->getText(server.url("/file"));
    ASSERT_TRUE(r.reply) << r.error->message();
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.reply->response.status, status);
    EXPECT_EQ(r.reply->response.statusText, text);
  }
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  ASSERT_TRUE(server.setFaults(R"({"/file": {"redirects": 10}})").ok());
  HttpClient::TextResult r = http->getText(server.url("/file"));
  ASSERT_TRUE(r.reply) << r.error->message();
  EXPECT_EQ(r.reply->body, "hello\n");
  EXPECT_EQ(*server.requestCount("/file"), 11);

  ASSERT_TRUE(server.reset().ok());
  for (const char* faults : {R"({"/file": {"redirects": 11}})", R"({"/file": {"redirectLoop": true}})",
                             R"({"/file": {"redirects": 11, "redirectStatus": 307}})"}) {
    ASSERT_TRUE(server.setFaults(faults).ok());
    Error e = refused(*http, server.url("/file"));
    EXPECT_TRUE(e.is(curlError(CURLE_TOO_MANY_REDIRECTS))) << faults << ": " << e.message();
  }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreFetched) {
  // Refused by scheme, or (file URLs that do not fit the platform) as malformed:
  // either way nothing is read.
  auto schemeRefused = [](const Error& e) {
    return e.is(curlError(CURLE_UNSUPPORTED_PROTOCOL)) || e.is(curlError(CURLE_URL_MALFORMAT));
  };
  for (const char* target : {"file:///etc/passwd", "file:///C:/windows/win.ini", "ftp://localhost:1/x",
                             "gopher://localhost:1/x", "dict://localhost:1/x"}) {
    ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"redirectTo": "%s"}})", target)).ok());
    Error e = refused(*http, server.url("/file"));
    EXPECT_TRUE(schemeRefused(e)) << target << ": " << e.message();
    Error direct = refused(*http, target);
    EXPECT_TRUE(schemeRefused(direct)) << target << ": " << direct.message();
  }
  // A URL without a scheme is not guessed into one (libcurl would make
  // "host/path" an http URL to a host nobody named).
  for (const char* target : {"Game/PlaceLauncher.ashx", "localhost/file", "//localhost:1/x", "/x", ""}) {
    Error e = refused(*http, target);
    EXPECT_EQ(e.message(), sformat("Get \"%s\": unsupported protocol scheme \"\"", target));
  }
  // A redirect to an https URL is followed.
  ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"redirectTo": "%s", "times": 1}})",
                                       server.url("/file")))
                  .ok());
  HttpClient::TextResult r = http->getText(server.url("/file"));
  ASSERT_TRUE(r.reply) << r.error->message();
  EXPECT_EQ(r.reply->body, "hello\n");
}

TEST_F(HttpClientTest, CertificatesOfAnotherCaOrAnotherHostAreRefused) {
  refused(*http, sformat("https://%s/file", server.otherCaHost()));
  refused(*http, sformat("https://%s/file", server.wrongHostHost()));
  // The other CA's own client accepts its server, and no other.
  auto otherClient = test::makeTestClient(server.otherCaPem());
  HttpClient::TextResult ok = otherClient->getText(sformat("https://%s/file", server.otherCaHost()));
  ASSERT_TRUE(ok.reply) << ok.error->message();
  EXPECT_EQ(ok.reply->body, "hello\n");
  refused(*otherClient, server.url("/file"));
  EXPECT_EQ(*server.requestCount("/file"), 1);
}

TEST_F(HttpClientTest, BothLoopbackNamesMatchTheServerCertificate) {
  for (const std::string& host : {server.host(), sformat("127.0.0.1:%d", server.port())}) {
    HttpClient::TextResult r = http->getText(sformat("https://%s/file", host));
    ASSERT_TRUE(r.reply) << host << ": " << r.error->message();
    EXPECT_EQ(r.reply->body, "hello\n");
  }
}

TEST_F(HttpClientTest, ProxyVariablesAreIgnored) {
  // Nothing listens on port 1: a client that used the proxy could not connect.
  const std::string dead = "http://127.0.0.1:1";
  test::ScopedEnv a("http_proxy", dead), b("https_proxy", dead), c("HTTPS_PROXY", dead),
      d("ALL_PROXY", dead), e("all_proxy", dead), f("HTTP_PROXY", dead), g("no_proxy", ""),
      h("NO_PROXY", "");
  auto fresh = server.client();  // made while the variables are set
  for (HttpClient* client : {http.get(), fresh.get()}) {
    HttpClient::TextResult r = client->getText(server.url("/file"));
    ASSERT_TRUE(r.reply) << r.error->message();
    EXPECT_EQ(r.reply->body, "hello\n");
  }
}

TEST_F(HttpClientTest, ConnectionIsKeptAliveAcrossRequests) {
  test::writeFile(store / "version", "1.0\n");
  for (const char* path : {"/file", "/version", "/file"}) {
    HttpClient::TextResult r = http->getText(server.url(path));
    ASSERT_TRUE(r.reply) << r.error->message();
    EXPECT_EQ(r.reply->response.status, 200);
  }
  EXPECT_EQ(*server.requestCount("/file"), 2);
  EXPECT_EQ(*server.connectionCount(), 1);
}

// One client shared by several threads: their requests run one after the
// other over the one connection, never interleaved, and each thread gets its
// own reply whole.
TEST_F(HttpClientTest, RequestsFromSeveralThreadsAreSerialised) {
  constexpr int threads = 4, rounds = 3;
  std::string faults = "{";
  for (int i = 0; i < threads; ++i) {
    test::writeFile(store / sformat("t%d", i), sformat("thread %d\n", i) + test::pseudoRandomBytes(40000));
    // Slow enough that every thread is waiting while another one reads.
    faults += sformat(R"(%s"/t%d": {"trickle": [10000, 20]})", i ? ", " : "", i);
  }
  ASSERT_TRUE(server.setFaults(faults + "}").ok());

  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<int> events;  // the request each callback belonged to, in order
  std::vector<std::string> failures;
  auto run = [&](int i) {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return go; });
    }
    const std::string want = test::readFile(store / sformat("t%d", i));
    for (int k = 0; k < rounds; ++k) {
      const int request = i * rounds + k;
      std::string body;
      HttpHandler h;
      h.onResponse = [&](const HttpResponse&) {
        std::lock_guard lock(m);
        events.push_back(request);
        return true;
      };
      h.onData = [&](std::string_view chunk) -> std::optional<Error> {
        std::lock_guard lock(m);
        events.push_back(request);
        body.append(chunk);
        return std::nullopt;
      };
      HttpResult r = http->get(server.url(sformat("/t%d", i)), h);
      std::lock_guard lock(m);
      if (r.error) failures.push_back(sformat("request %d: %s", request, r.error->message()));
      else if (body != want) failures.push_back(sformat("request %d: %d bytes, not its own %d", request, body.size(), want.size()));
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(run, i);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  // Each request's callbacks form one run: once another request's callback
  // came, the earlier request never calls again.
  std::set<int> done;
  for (size_t e = 0; e < events.size(); ++e) {
    EXPECT_FALSE(done.count(events[e])) << "request " << events[e] << " called back after another began";
    if (e + 1 < events.size() && events[e + 1] != events[e]) done.insert(events[e]);
  }
  EXPECT_EQ(done.size() + 1, size_t{threads * rounds});
  EXPECT_EQ(*server.connectionCount(), 1);
}

TEST_F(HttpClientTest, GzipIsDecodedAndItsLengthCountsAsAbsent) {
  const std::string big(100000, 'z');
  test::writeFile(store / "big", big);
  ASSERT_TRUE(server.setFaults(R"({"/big": {"gzip": true}})").ok());
  Recording gzipped;
  HttpResult r = http->get(server.url("/big"), gzipped.handler());
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_TRUE(gzipped.head);
  EXPECT_FALSE(gzipped.head->contentLength);
  EXPECT_EQ(gzipped.body, big);

  ASSERT_TRUE(server.clearFaults().ok());
  Recording plain;
  r = http->get(server.url("/big"), plain.handler());
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_TRUE(plain.head);
  EXPECT_EQ(plain.head->contentLength, std::optional<int64_t>(100000));
  EXPECT_EQ(plain.body, big);
}

// The trailer lines after a chunked body reach the header callback after the
// body, blank ones too: they belong to the reply under way and never start
// another one.
TEST_F(HttpClientTest, TrailersAfterAChunkedBodyStartNoSecondReply) {
  const std::string data = test::pseudoRandomBytes(600000);  // more than one block
  test::writeFile(store / "big", data);
  for (const char* faults : {R"({"/big": {"trailers": ["X-Checksum: c0ffee", " "]}})",
                             R"({"/big": {"trailers": ["\t", "X-Empty:", " "], "gzip": true}})",
                             R"({"/big": {"trailers": ["Content-Length: 5", "Location: /file", " "]}})",
                             R"({"/big": {"trailers": ["X-Checksum: c0ffee"]}})",
                             R"({"/big": {"chunked": true}})"}) {
    ASSERT_TRUE(server.setFaults(faults).ok());
    int heads = 0;
    std::string body;
    HttpHandler h;
    h.onResponse = [&](const HttpResponse& r) {
      ++heads;
      EXPECT_EQ(r.status, 200) << faults;
      EXPECT_FALSE(r.contentLength) << faults;
      return true;
    };
    h.onData = [&](std::string_view chunk) -> std::optional<Error> {
      body.append(chunk);
      return std::nullopt;
    };
    HttpResult r = http->get(server.url("/big"), h);
    ASSERT_FALSE(r.error) << faults << ": " << r.error->message();
    EXPECT_EQ(heads, 1) << faults;
    EXPECT_TRUE(body == data) << faults << ": " << body.size() << " bytes";
    // The connection goes on to the next request as it was.
    HttpClient::TextResult next = http->getText(server.url("/file"));
    ASSERT_TRUE(next.reply) << next.error->message();
    EXPECT_EQ(next.reply->body, "hello\n");
  }
  EXPECT_EQ(*server.connectionCount(), 1);
}

TEST_F(HttpClientTest, BodyErrorsComeWithTheResponse) {
  test::writeFile(store / "big", std::string(50000, 'b'));
  for (const char* faults : {R"({"/big": {"dropAfter": 1000}})", R"({"/big": {"contentLength": 60000}})"}) {
    ASSERT_TRUE(server.setFaults(faults).ok());
    HttpClient::TextResult r = http->getText(server.url("/big"));
    ASSERT_TRUE(r.reply) << faults;
    EXPECT_EQ(r.reply->response.status, 200);
    ASSERT_TRUE(r.error) << faults;
    EXPECT_TRUE(r.error->hasCategory(curlCategory()));
  }
  // A handler's own error stops the transfer and comes back as it is.
  ASSERT_TRUE(server.clearFaults().ok());
  HttpHandler h;
  h.onData = [](std::string_view) -> std::optional<Error> { return Error("disk full"); };
  HttpResult r = http->get(server.url("/big"), h);
  ASSERT_TRUE(r.response);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "disk full");
}

TEST_F(HttpClientTest, NoReplyErrorsNameTheUrl) {
  Error dead = refused(*http, "https://localhost:1/version");
  EXPECT_TRUE(dead.is(curlError(CURLE_COULDNT_CONNECT))) << dead.message();
  Error bad = refused(*http, "https://bad host/x");
  EXPECT_TRUE(bad.hasCategory(curlCategory()));
  EXPECT_FALSE(validateUrl("https://[::1/x").ok());
  EXPECT_TRUE(validateUrl("ftp://localhost/x").ok());         // schemes: refused by the request
}

class PlainHttpTest : public HttpClientTest {
 protected:
  PlainHttpTest() { options.plainHttp = true; }
};

TEST_F(PlainHttpTest, HttpsFollowsOnlyHttpsRedirects) {
  test::writeFile(store / "plain", "clear text\n");
  // https -> http is refused before anything is asked of the http URL, also
  // after an http hop earlier on the same connection and on a later request.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"redirectTo": "%s"}, "/hop": {"redirects": 2}})",
                                         server.httpUrl("/plain")))
                    .ok());
    Error e = refused(*http, server.url("/file"));
    EXPECT_TRUE(e.is(curlError(CURLE_UNSUPPORTED_PROTOCOL))) << e.message();
    EXPECT_TRUE(contains(e.message(), "refused a redirect from https to another scheme")) << e.message();
    EXPECT_EQ(*server.requestCount("/plain"), 0);
    HttpClient::TextResult hop = http->getText(server.httpUrl("/hop"));
    ASSERT_TRUE(hop.reply) << hop.error->message();
    EXPECT_EQ(hop.reply->response.status, 404);
    EXPECT_EQ(*server.requestCount("/hop"), 3);
    ASSERT_TRUE(server.reset().ok());
  }
  // A request that starts on http follows http and https redirects: an http
  // PlaceLauncher URL from a link keeps working.
  for (const std::string& target : {server.httpUrl("/plain"), server.url("/plain")}) {
    ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"redirectTo": "%s"}})", target)).ok());
    HttpClient::TextResult r = http->getText(server.httpUrl("/file"));
    ASSERT_TRUE(r.reply) << target << ": " << r.error->message();
    EXPECT_EQ(r.reply->body, "clear text\n");
  }
}

TEST_F(HttpClientTest, StatusTextIsCutAndFreeOfControlCharacters) {
  struct Case {
    std::string reason, want;
  } cases[] = {
      {R"(Gone\u001b[2J\u0007)", "410 Gone[2J"},
      {std::string(300, 'r'), "410 " + std::string(196, 'r') + "..."},
      {"Caf\u00e9", "410 Caf\xEF\xBF\xBD"},  // Latin-1 on the wire
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"status": 410, "reason": "%s"}})", c.reason)).ok());
    HttpClient::TextResult r = http->getText(server.url("/file"));
    ASSERT_TRUE(r.reply) << r.error->message();
    EXPECT_EQ(r.reply->response.status, 410);
    EXPECT_EQ(r.reply->response.statusText, c.want);
  }
}

TEST_F(HttpClientTest, TextRepliesStopAtTheirLimit) {
  test::writeFile(store / "big", std::string(8 << 20, 'b'));
  for (const char* faults : {"{}", R"({"/big": {"gzip": true}})"}) {
    ASSERT_TRUE(server.setFaults(faults).ok());
    HttpClient::TextResult r = http->getText(server.url("/big"), 1000);
    ASSERT_TRUE(r.reply) << faults;
    ASSERT_TRUE(r.error) << faults;
    EXPECT_EQ(r.error->message(), "the reply is larger than 1000 bytes");
    EXPECT_LE(r.reply->body.size(), 1000u);
    HttpClient::TextResult whole = http->getText(server.url("/big"), 8 << 20);
    ASSERT_FALSE(whole.error) << whole.error->message();
    EXPECT_EQ(whole.reply->body.size(), size_t{8} << 20);
  }
}

TEST_F(HttpClientTest, CookiesAreNotKept) {
  ASSERT_TRUE(server.setFaults(R"({"/file": {"headers": {"Set-Cookie": "session=abc; Path=/"}}})").ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http->getText(server.url("/file")).reply);
  Result<std::string> stats = server.stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_TRUE(contains(*stats, "\"cookies\": 0")) << *stats;
  EXPECT_EQ(*server.requestCount("/file"), 3);
}

#ifndef _WIN32
// Without a CA of its own the client trusts the system's roots, which do not
// include the test CA. (Under Wine, Schannel without a CA setting accepts
// any certificate, so this holds on real Windows only.)
TEST_F(HttpClientTest, SystemStoreDoesNotTrustTheTestCa) {
  auto system = test::makeTestClient("");
  Error e = refused(*system, server.url("/file"));
  EXPECT_TRUE(e.is(curlError(CURLE_PEER_FAILED_VERIFICATION))) << e.message();
}
#endif

// What a range reply says of itself is taken only where it is what it
// claims: a Content-Range of a served range, validators the program can send
// back in a header of its own.
TEST_F(HttpClientTest, RangeRepliesAreReadOnlyWhereTheyAreSound) {
  struct Case {
    const char* contentRange;
    std::optional<ContentRange> read;
  };
  const Case cases[] = {
      {"bytes 0-4/10", ContentRange{0, 4, 10}},
      {"bytes 5-9/10", ContentRange{5, 9, 10}},
      {"BYTES  2-3/*", ContentRange{2, 3, std::nullopt}},
      {"bytes 5-4/10", std::nullopt},           // ends before it starts
      {"bytes 0-9/9", std::nullopt},            // ends past the file
      {"bytes */10", std::nullopt},             // what a 416 says
      {"bytes 0-4", std::nullopt},              // no total
      {"bytes -1-4/10", std::nullopt},          // not a number
      {"bytes 0-99999999999999999999/10", std::nullopt},  // overflows
      {"items 0-4/10", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"status": 206, "body": "hello",
        "headers": {"Content-Range": "%s", "ETag": "\"v1\"", "Last-Modified": "Thu, 31 Dec 2026 10:00:00 GMT"}}})",
                                         c.contentRange))
                    .ok());
    HttpClient::TextResult r = http->getText(server.url("/file"));
    ASSERT_TRUE(r.reply) << r.error->message();
    EXPECT_EQ(r.reply->response.contentRange, c.read) << c.contentRange;
    EXPECT_EQ(r.reply->response.etag, "\"v1\"");
    EXPECT_EQ(rangeValidator(r.reply->response), "\"v1\"");
  }
  // A weak ETag never makes a range conditional: the date does; a validator
  // too long to be one is none.
  ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"headers": {"ETag": "W/\"v1\"",
      "Last-Modified": "Thu, 31 Dec 2026 10:00:00 GMT"}}})")).ok());
  HttpClient::TextResult weak = http->getText(server.url("/file"));
  ASSERT_TRUE(weak.reply) << weak.error->message();
  EXPECT_EQ(rangeValidator(weak.reply->response), "Thu, 31 Dec 2026 10:00:00 GMT");
  ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"headers": {"ETag": "\"%s\""}}})", std::string(300, 'e'))).ok());
  HttpClient::TextResult longTag = http->getText(server.url("/file"));
  ASSERT_TRUE(longTag.reply) << longTag.error->message();
  EXPECT_EQ(longTag.reply->response.etag, "");
}

// A 206 body never reaches the handler past the end of the range it
// answers, whatever length the reply declares, or with none (chunked).
TEST_F(HttpClientTest, ARangeReplyIsCutAtItsRangesEnd) {
  struct Case {
    const char* name;
    std::string extra;  // fault fields beyond the 206 and its Content-Range
    std::string body;
    bool refused;
  };
  const std::string more = "hello" + std::string(40000, 'x');  // in several pieces
  const Case cases[] = {
      {"exactly the range", "", "hello", false},
      {"more, its length declared", "", "hello, and more", true},
      {"more, chunked", R"(, "chunked": true)", "hello, and more", true},
      {"much more, chunked", R"(, "chunked": true)", more, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.setFaults(sformat(R"({"/file": {"status": 206, "body": "%s",
        "headers": {"Content-Range": "bytes 0-4/100"}%s}})", c.body, c.extra)).ok());
    Recording got;
    HttpResult r = http->get(server.url("/file"), got.handler(), {ByteRange{0, 4}, ""});
    ASSERT_TRUE(got.head);
    EXPECT_EQ(got.head->status, 206);
    EXPECT_TRUE(got.body.size() <= 5 && std::string_view(c.body).starts_with(got.body)) << got.body.size();
    if (c.refused) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), "the server sent more than the 5 bytes of the range it answered");
    } else {
      EXPECT_FALSE(r.error) << r.error->message();
      EXPECT_EQ(got.body, "hello");
    }
  }
}

// One range of a file, on the one connection; If-Range with the file's
// validator gets the range, with a stale one the whole file.
TEST_F(HttpClientTest, RangesComeAsAskedAndAChangedFileComesWhole) {
  const std::string data = test::pseudoRandomBytes(100000);
  test::writeFile(store / "big", data);
  HttpClient::TextResult whole = http->getText(server.url("/big"));
  ASSERT_TRUE(whole.reply) << whole.error->message();
  const std::string validator = rangeValidator(whole.reply->response);
  ASSERT_FALSE(validator.empty());

  struct Case {
    ByteRange range;
    std::string ifRange;
    long status;
    std::optional<ContentRange> contentRange;
    std::string body;
  };
  const Case cases[] = {
      {{10, 19}, "", 206, ContentRange{10, 19, 100000}, data.substr(10, 10)},
      {{99990, std::nullopt}, validator, 206, ContentRange{99990, 99999, 100000}, data.substr(99990)},
      {{0, 99999}, validator, 206, ContentRange{0, 99999, 100000}, data},
      {{0, 9}, "\"stale\"", 200, std::nullopt, data},
      {{0, 9}, "Thu, 01 Jan 2026 00:00:00 GMT", 200, std::nullopt, data},
  };
  for (const Case& c : cases) {
    Recording got;
    HttpResult r = http->get(server.url("/big"), got.handler(), {c.range, c.ifRange});
    const std::optional<HttpResponse>& head = got.head;
    const std::string& body = got.body;
    const std::string label = sformat("%d- %s", c.range.first, c.ifRange);
    ASSERT_FALSE(r.error) << label << ": " << r.error->message();
    ASSERT_TRUE(head) << label;
    EXPECT_EQ(head->status, c.status) << label;
    EXPECT_EQ(head->contentRange, c.contentRange) << label;
    EXPECT_EQ(head->contentLength, std::optional<int64_t>(static_cast<int64_t>(c.body.size()))) << label;
    EXPECT_TRUE(body == c.body) << label << ": " << body.size() << " bytes";
  }
  EXPECT_EQ(*server.connectionCount(), 1);
}

// Several ranges in one request: a multipart reply hands each part's bytes
// with their offsets; any other reply is left at its head, its body unread
// (the whole file held back by the server does not hold the request up); a
// part not asked for stops the reply with bad_message.
TEST_F(HttpClientTest, SeveralRangesComeAsPartsAndAnyOtherReplyIsLeftUnread) {
  const std::string data = test::pseudoRandomBytes(100000);
  test::writeFile(store / "big", data);
  HttpRequest request;
  request.ranges = {{10, 19}, {50000, 50099}, {99990, 99999}};
  struct Case {
    const char* fault;
    long status;
    bool parts;
  };
  const Case cases[] = {
      {"{}", 206, true},
      {R"({"ranges": "single200", "pauseAfter": 0})", 200, false},
      {R"({"ranges": "single400"})", 400, false},
      {R"({"ranges": "single416"})", 416, false},
      {R"({"ranges": "single501"})", 501, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(server.setFaults(sformat(R"({"/big": %s})", c.fault)));
    std::optional<HttpResponse> head;
    std::map<uint64_t, std::string> got;
    HttpHandler handler;
    handler.onResponse = [&](const HttpResponse& r) {
      head = r;
      return true;
    };
    handler.onData = [](std::string_view) -> std::optional<Error> { return Error("not a part"); };
    handler.onRangeData = [&](const ContentRange& part, uint64_t offset, std::string_view bytes) {
      EXPECT_EQ(part.total, std::optional<uint64_t>(100000));
      got[offset].append(bytes);
      return std::optional<Error>();
    };
    HttpResult r = http->get(server.url("/big"), handler, request);
    ASSERT_FALSE(r.error) << r.error->message();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    if (c.parts) {
      EXPECT_EQ(got, (std::map<uint64_t, std::string>{
                         {10, data.substr(10, 10)}, {50000, data.substr(50000, 100)}, {99990, data.substr(99990)}}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  ASSERT_TRUE(server.release());
  // A reply of other parts than those asked for.
  ASSERT_TRUE(server.clearFaults());
  request.ranges = {{10, 19}, {50000, 50099}};
  ASSERT_TRUE(server.setFaults(sformat(R"({"/big": {"status": 206, "body": "\r\n--B\r\nContent-Range: bytes 20-29/100000\r\n\r\n0123456789\r\n--B--\r\n",
      "headers": {"Content-Type": "multipart/byteranges; boundary=B", "ETag": "\"v1\""}}})")));
  HttpHandler handler;
  bool handed = false;
  handler.onRangeData = [&](const ContentRange&, uint64_t, std::string_view) {
    handed = true;
    return std::optional<Error>();
  };
  HttpResult r = http->get(server.url("/big"), handler, request);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code(), std::make_error_code(std::errc::bad_message)) << r.error->message();
  EXPECT_FALSE(handed);
}

// The numbers of a Content-Range: digits only, leading zeros allowed, any
// value 64 bits hold; first <= last < total.
TEST(ContentRangeTest, NumbersAreStrictDecimals) {
  struct Case {
    const char* value;
    std::optional<ContentRange> range;
  } cases[] = {
      {"bytes 0-9/10", ContentRange{0, 9, 10}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"Bytes  000-009/0010 ", ContentRange{0, 9, 10}},
      {"bytes 0-18446744073709551614/18446744073709551615",
       ContentRange{0, 18446744073709551614u, 18446744073709551615u}},
      {"bytes 0-1/18446744073709551616", std::nullopt},
      {"bytes 0-18446744073709551616/*", std::nullopt},
      {"bytes +0-9/10", std::nullopt},
      {"bytes -0-9/10", std::nullopt},
      {"bytes 0-+9/10", std::nullopt},
      {"bytes 0 -9/10", std::nullopt},
      {"bytes 0- 9/10", std::nullopt},
      {"bytes 0-9/ 10", std::nullopt},
      {"bytes 0-9/1e3", std::nullopt},
      {"bytes 0x0-9/10", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes 0-/10", std::nullopt},
      {"bytes 0-9/", std::nullopt},
      {"bytes 9-0/10", std::nullopt},
      {"bytes 0-9/9", std::nullopt},
      {"bytes */10", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ContentRange> r = parseContentRange(c.value);
    ASSERT_EQ(r.has_value(), c.range.has_value()) << c.value;
    if (!r) continue;
    EXPECT_EQ(r->first, c.range->first) << c.value;
    EXPECT_EQ(r->last, c.range->last) << c.value;
    EXPECT_EQ(r->total, c.range->total) << c.value;
  }
}
