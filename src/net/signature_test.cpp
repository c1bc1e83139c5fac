/*
 * Checks update signatures at three levels: parsing the public key line, verifying bytes held in
 * memory, and checking a file whose signature is fetched from beside it on a local test server.
 * SigningKey makes the genuine signatures; the helpers split them into lines and raw bytes, change
 * a part and put them together again, so the rest of the signature file stays well formed. The
 * tables compare whole error messages, so rewording one in the code under test means changing it
 * here too. In the server tests, what was written into the served folder before a check decides
 * the reply.
 */
#include "net/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "support-net/devserver.h"
#include "support-net/signing.h"
#include "support/temp_dir.h"

using namespace quastel;
using quastel::test::SigningKey;
using quastel::test::SignOptions;
using quastel::test::TempDir;

namespace {

// Splits at '\n' and drops the break; one at the very end adds no empty last line, so "a\nb\n"
// gives "a" and "b".
std::vector<std::string> linesOf(const std::string& file) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < file.size()) {
    size_t nl = file.find('\n', start);
    if (nl == std::string::npos) nl = file.size();
    out.push_back(file.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Puts `end` after the last line too, so joined(linesOf(x)) gives x back when x ends in a line
// break.
std::string joined(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + end;
  return out;
}

std::string fromBase64(const std::string& text) {
  // Four base64 characters give at most three bytes, so a buffer as long as the text is large
  // enough; `n` then cuts it to what was decoded.
  std::string out(text.size(), '\0');
  size_t n = 0;
  // With no end pointer given, libsodium fails unless it can decode the text to its last
  // character. ASSERT_EQ would not compile here, as it returns without a value.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(n);
  return out;
}

std::string toBase64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// The signature file with its signature line's bytes changed by `edit`.
template <typename Edit>
std::string withSignatureBytes(const std::string& file, Edit edit) {
  // The second line decodes to 74 bytes: two for the algorithm, eight for the key id, 64 for the
  // signature. So raw[0] and raw[1] relabel the algorithm, raw.replace(2, 8, ...) swaps the id and
  // raw[20] lies inside the signature. An edit that keeps the length leaves a line that still
  // parses.
  std::vector<std::string> l = linesOf(file);
  std::string raw = fromBase64(l[1]);
  edit(raw);
  l[1] = toBase64(raw);
  return joined(l);
}

// `piece` must be above zero, or `i` never advances. substr shortens the last piece to what is
// left, and empty data goes straight to verify without an update.
Status verifyPieces(std::string_view data, std::string_view sig, std::string_view key, size_t piece) {
  SignatureCheck check;
  for (size_t i = 0; i < data.size(); i += piece) check.update(data.substr(i, piece));
  return check.verify(sig, key);
}

}  // namespace

TEST(UpdateKey, IsMinisignsPublicKeyLine) {
  const SigningKey& key = SigningKey::update();
  Result<UpdateKey> parsed = parseUpdateKey(key.publicKey);
  // The message is streamed only if the assertion fails, so error() is not called on a result
  // holding a key.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->publicKey.size(), 32u);
  // The id as minisign shows it in the .pub file's comment.
  const std::string& pub = key.publicKeyFile;
  // keyIdText reads the id least significant byte first: in the table below, 01 followed by seven
  // zero bytes gives "1". The explicit lengths there keep the zero bytes in the id.
  EXPECT_EQ(linesOf(pub)[0], "untrusted comment: minisign public key " + keyIdText(parsed->keyId));
  // minisign writes the id without leading zeros (one key in sixteen has one).
  for (const auto& [id, text] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {std::string_view("\x2E\xF1\x35\x10\x84\xD5\x81\x0C", 8), "C81D5841035F12E"},
           {std::string_view("\x01\x00\x00\x00\x00\x00\x00\x00", 8), "1"},
           {std::string_view("\x00\x00\x00\x00\x00\x00\x00\x00", 8), "0"},
           {std::string_view("\xEF\xCD\xAB\x89\x67\x45\x23\xF1", 8), "F123456789ABCDEF"}})
    EXPECT_EQ(keyIdText(id), text);

  const std::string line = key.publicKey;
  std::string notEd = fromBase64(line);
  // Turns the algorithm "Ed" into "ED", so the encoded line begins with "RU" instead of "RW" while
  // its length stays 56.
  notEd[1] = 'D';
  // Apart from the changed algorithm, these keys break the length or carry extra text; the 64
  // letters are valid base64 of the wrong length. The parser gives the same message for them all.
  for (const std::string& bad : {std::string(), line.substr(0, 55), line + "A", " " + line, line + "\n",
                                 toBase64(notEd), pub, std::string(64, 'a')}) {
    Result<UpdateKey> r = parseUpdateKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "an update key is minisign's public key line: \"RW\" and 54 more base64 characters");
  }
}

TEST(Signature, OnlyTheSignedBytesWithTheRightKeyVerify) {
  const SigningKey& key = SigningKey::update();
  // Long enough for the piece sizes to matter: 100000 bytes go in as one update at 1 << 20, as 25
  // at 4096 and as 14286 at 7.
  const std::string data = test::pseudoRandomBytes(100000);
  const std::string sig = key.sign(data, {.trustedComment = "file:QuastelBootstrapper.exe version:2.4"});
  ASSERT_FALSE(sig.empty());
  // However the bytes arrive, in one piece or many.
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{7}})
    EXPECT_TRUE(verifyPieces(data, sig, key.publicKey, piece)) << piece;

  std::vector<std::string> l = linesOf(sig);
  std::string altered = data;
  altered[50000] ^= 1;
  const std::string idText = keyIdText(key.keyId), otherIdText = keyIdText(SigningKey::other().keyId);
  // A row can spoil the data, the signature or the key and leave the others right. The untrusted
  // comment may change freely, as no signature covers it; the trusted comment is covered by the
  // global signature on the fourth line, which has its own error text. The cut lines are still
  // valid base64 but too short: 96 characters give 72 bytes instead of 74, and the fourth line
  // without its first four characters gives 61 instead of 64.
  struct Case {
    const char* name;
    std::string data, sig, key;
    std::string error;  // empty: verified
  } cases[] = {
      {"another untrusted comment", data, joined({"untrusted comment: anything", l[1], l[2], l[3]}), key.publicKey, ""},
      {"CRLF line ends", data, joined(l, "\r\n"), key.publicKey, ""},
      {"no line break at the end", data, sig.substr(0, sig.size() - 1), key.publicKey, ""},
      {"more lines after the four", data, sig + "more\n", key.publicKey, ""},
      {"one byte changed", altered, sig, key.publicKey, "the signature does not match"},
      {"the last byte missing", data.substr(0, data.size() - 1), sig, key.publicKey, "the signature does not match"},
      {"another key's signature", data, SigningKey::other().sign(data), key.publicKey,
       sformat("the signature's key id %s is not the update key's %s", otherIdText, idText)},
      {"another key", data, sig, SigningKey::other().publicKey,
       sformat("the signature's key id %s is not the update key's %s", idText, otherIdText)},
      // Another key's signature that claims the update key's id.
      {"a key id that lies", data,
       withSignatureBytes(SigningKey::other().sign(data), [&](std::string& raw) { raw.replace(2, 8, key.keyId); }),
       key.publicKey, "the signature does not match"},
      {"a signature byte changed", data, withSignatureBytes(sig, [](std::string& raw) { raw[20] ^= 0x40; }),
       key.publicKey, "the signature does not match"},
      {"another trusted comment", data, joined({l[0], l[1], "trusted comment: file:QuastelBootstrapper.exe version:9", l[3]}),
       key.publicKey, "the trusted comment's signature does not match"},
      {"the global signature of another file", data, joined({l[0], l[1], l[2], linesOf(key.sign("other"))[3]}),
       key.publicKey, "the trusted comment's signature does not match"},
      {"legacy form", data, key.sign(data, {.legacy = true}), key.publicKey,
       "it is in minisign's legacy form (\"Ed\"), which is not taken: sign in the default, pre-hashed form (without -l)"},
      // A pre-hashed signature relabelled as legacy, and the other way round,
      // is refused or fails: the algorithm bytes are not signed.
      {"pre-hashed relabelled legacy", data, withSignatureBytes(sig, [](std::string& raw) { raw[1] = 'd'; }),
       key.publicKey,
       "it is in minisign's legacy form (\"Ed\"), which is not taken: sign in the default, pre-hashed form (without -l)"},
      {"legacy relabelled pre-hashed", data,
       withSignatureBytes(key.sign(data, {.legacy = true}), [](std::string& raw) { raw[1] = 'D'; }), key.publicKey,
       "the signature does not match"},
      {"unknown algorithm", data, withSignatureBytes(sig, [](std::string& raw) { raw[0] = 'X'; }), key.publicKey,
       "its algorithm is not minisign's pre-hashed Ed25519 (\"ED\")"},
      {"three lines", data, joined({l[0], l[1], l[2]}), key.publicKey,
       "it is not a minisign signature file (fewer than four lines)"},
      {"no untrusted comment", data, joined({"comment: x", l[1], l[2], l[3]}), key.publicKey,
       "it is not a minisign signature file (line 1 does not start with \"untrusted comment: \")"},
      {"signature line cut", data, joined({l[0], l[1].substr(0, 96), l[2], l[3]}), key.publicKey,
       "it is not a minisign signature file (line 2 is not a signature in base64)"},
      {"signature line with a blank", data, joined({l[0], l[1] + " ", l[2], l[3]}), key.publicKey,
       "it is not a minisign signature file (line 2 is not a signature in base64)"},
      {"no trusted comment", data, joined({l[0], l[1], "comment: x", l[3]}), key.publicKey,
       "it is not a minisign signature file (line 3 does not start with \"trusted comment: \")"},
      {"global signature cut", data, joined({l[0], l[1], l[2], l[3].substr(4)}), key.publicKey,
       "it is not a minisign signature file (line 4 is not a global signature in base64)"},
      {"64 raw bytes", data, std::string(64, '\x01'), key.publicKey,
       "it is not a minisign signature file (fewer than four lines)"},
      {"no update key", data, sig, "",
       "an update key is minisign's public key line: \"RW\" and 54 more base64 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = verifyPieces(c.data, c.sig, c.key, 4096);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(Signature, FileIsReadWhole) {
  TempDir dir;
  const SigningKey& key = SigningKey::update();
  const std::string data = test::pseudoRandomBytes(3 << 20);  // more than one read
  test::writeFile(dir / "f.zip", data);
  EXPECT_TRUE(verifyFileSignature(dir / "f.zip", key.sign(data), key.publicKey));
  // A signature over the first MiB alone must fail for the 3 MiB file: a reader that stopped there
  // would accept it.
  EXPECT_FALSE(verifyFileSignature(dir / "f.zip", key.sign(data.substr(0, 1 << 20)), key.publicKey));
  EXPECT_FALSE(verifyFileSignature(dir / "missing.zip", key.sign(data), key.publicKey));
}

// A download stage's two checks: the signature before, the file after.
Status checkDownload(HttpClient& http, std::string_view updateKey, std::string_view url,
                     const std::filesystem::path& file) {
  // A signature that cannot be had ends the check before the second step is given the file. With
  // an empty key both steps succeed, the first without a request.
  Result<std::string> signature = fetchSignatureAhead(http, updateKey, url);
  if (!signature) return signature.takeError();
  return checkDownloadedFile(file, *signature, updateKey, url);
}

TEST(Signature, FetchedBesideTheFileAndCheckedOnlyWithAKey) {
  // The folder is both what the server serves and where the checked copy lies: a.zip is what the
  // URL names, download.zip the local copy with the same bytes.
  TempDir store;
  test::DevServer server;
  ASSERT_TRUE(server.start(store.path()));
  auto http = server.client();
  const SigningKey& key = SigningKey::update();
  const std::string data = test::pseudoRandomBytes(200000);
  test::writeFile(store / "a.zip", data);
  test::writeFile(store / "download.zip", data);
  const std::string url = server.url("/a.zip");
  const std::string sig = key.sign(data, {.name = "a.zip"});

  // No key: nothing is asked for.
  EXPECT_TRUE(checkDownload(*http, "", url, store / "download.zip"));
  EXPECT_EQ(*server.requestCount("/a.zip.minisig"), 0);

  // No .minisig is in the store yet, so the server answers 404. With a key set, a missing
  // signature is a failure, not a skipped check.
  Status missing = checkDownload(*http, key.publicKey, url, store / "download.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            sformat("no signature for %s: %s.minisig returned status: 404 Not Found", url, url));
  // The file of the old form is not looked at.
  test::writeFile(store / "a.zip.sig", std::string(64, 's'));
  EXPECT_FALSE(checkDownload(*http, key.publicKey, url, store / "download.zip"));
  EXPECT_EQ(*server.requestCount("/a.zip.sig"), 0);

  // The start of the message tells two kinds of failure apart: this text is for a well-formed
  // signature that does not fit the file or the key, while a legacy, truncated or oversized one
  // reads "no signature for".
  const std::string notSigned = url + " is not signed by the update key: ";
  // The signature line alone has 100 characters, so the first 100 of the file end within its first
  // two lines and the cut copy has too few.
  struct Case {
    std::string sig;
    std::string error;  // empty: verified
  } cases[] = {
      {sig, ""},
      {key.sign(data + "x", {.name = "a.zip"}), notSigned + "the signature does not match"},
      {SigningKey::other().sign(data),
       notSigned + sformat("the signature's key id %s is not the update key's %s",
                           keyIdText(SigningKey::other().keyId), keyIdText(key.keyId))},
      {key.sign(data, {.legacy = true}),
       sformat("no signature for %s: %s.minisig: it is in minisign's legacy form (\"Ed\"), which is not taken: "
               "sign in the default, pre-hashed form (without -l)",
               url, url)},
      {sig.substr(0, 100),
       sformat("no signature for %s: %s.minisig: it is not a minisign signature file (fewer than four lines)", url,
               url)},
      {"untrusted comment: " + std::string(maxSignatureFile, 'c') + "\n" + sig,
       sformat("no signature for %s: the reply is larger than %d bytes", url, maxSignatureFile)},
  };
  for (const Case& c : cases) {
    // Replaces the same served file each time, so a check must fetch the signature anew to see it.
    test::writeFile(store / "a.zip.minisig", c.sig);
    Status s = checkDownload(*http, key.publicKey, url, store / "download.zip");
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// A signature names its file in minisign's default trusted comment
// ("timestamp:<n>\tfile:<name>", newer versions add "\thashed"): one that
// names another file than the one requested is refused, one that names
// none is taken. Signed by minisign, checked as a download is.
TEST(Signature, TheTrustedCommentMustNameTheFileRequested) {
  TempDir store;
  test::DevServer server;
  ASSERT_TRUE(server.start(store.path()));
  auto http = server.client();
  const SigningKey& key = SigningKey::update();
  const std::string data = test::pseudoRandomBytes(5000);
  const std::string requested = "1.1.0-2016Client-Windows.zip";
  test::writeFile(store / requested, data);
  const std::string url = server.url("/" + requested);
  // Ends in a blank, so the case with an empty file field expects exactly this text and no name
  // after it.
  const std::string refused = "signature of 1.1.0-2016Client-Windows.zip is for ";
  // Data and key are right throughout, so the trusted comment alone decides. Fields are separated
  // by tabs: "note file:..." has a blank before "file:", so it names no file and is taken, while
  // "timestamp:1\tfile:" has a file field, though an empty one, and is refused.
  struct Case {
    const char* name;
    SignOptions sign;
    std::string error;  // empty: taken
  } cases[] = {
      {"minisign's own comment, the file requested", {.name = requested}, ""},
      {"minisign's own comment, another file", {.name = "1.0.0-2016Client-Windows.zip"},
       refused + "1.0.0-2016Client-Windows.zip"},
      {"no file field", {.trustedComment = "release 1.1.0 of the 2016 client"}, ""},
      {"a file field among other fields, the file requested",
       {.trustedComment = "timestamp:1798974140\tfile:" + requested + "\thashed\tlane:Windows"}, ""},
      {"a file field among other fields, another file",
       {.trustedComment = "timestamp:1798974140\tfile:1.1.0-2016Client-Linux.zip\thashed"},
       refused + "1.1.0-2016Client-Linux.zip"},
      {"the file field first", {.trustedComment = "file:QuastelBootstrapper.exe\tversion:2.4"},
       refused + "QuastelBootstrapper.exe"},
      {"an empty file field", {.trustedComment = "timestamp:1\tfile:"}, refused},
      {"\"file:\" inside another field", {.trustedComment = "note file:QuastelBootstrapper.exe"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(store / (requested + ".minisig"), key.sign(data, c.sign));
    Status s = checkDownload(*http, key.publicKey, url, store / requested);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}
