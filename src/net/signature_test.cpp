#include "net/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "core/format.h"
#include "support-net/devserver.h"
#include "support-net/signing.h"
#include "support/temp_dir.h"

using namespace quastel;
using quastel::test::SigningKey;
using quastel::test::TempDir;

TEST(UpdateKey, ParsesSixtyFourHexDigits) {
  Result<std::string> key = parseUpdateKey(std::string(62, '0') + "fF");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, std::string(31, '\0') + "\xFF");
  for (std::string bad : {std::string(), std::string(63, 'a'), std::string(66, 'a'),
                          std::string(63, 'a') + "g", std::string(62, 'a') + " a"})
    EXPECT_FALSE(parseUpdateKey(bad)) << bad;
}

TEST(Signature, OnlyTheSignedBytesWithTheRightKeyVerify) {
  const SigningKey key = SigningKey::make(), other = SigningKey::make();
  const std::string data = test::pseudoRandomBytes(100000);
  const std::string sig = key.sign(data);
  auto verify = [](std::string_view d, std::string_view s, std::string_view k, size_t piece) {
    SignatureCheck check;
    for (size_t i = 0; i < d.size(); i += piece) check.update(d.substr(i, piece));
    return check.verify(s, k);
  };
  // However the bytes arrive, in one piece or many.
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{7}}) EXPECT_TRUE(verify(data, sig, key.publicKey, piece));
  std::string altered = data;
  altered[50000] ^= 1;
  std::string badSig = sig;
  badSig[10] ^= 0x40;
  EXPECT_FALSE(verify(altered, sig, key.publicKey, 4096));
  EXPECT_FALSE(verify(data.substr(0, data.size() - 1), sig, key.publicKey, 4096));
  EXPECT_FALSE(verify(data, badSig, key.publicKey, 4096));
  EXPECT_FALSE(verify(data, sig, other.publicKey, 4096));
  EXPECT_FALSE(verify(data, sig.substr(0, 63), key.publicKey, 4096));
  EXPECT_FALSE(verify(data, std::string(64, '\0'), key.publicKey, 4096));
  Status s = verify(altered, sig, key.publicKey, 4096);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the signature does not match");
}

TEST(Signature, FileIsReadWhole) {
  TempDir dir;
  const SigningKey key = SigningKey::make();
  const std::string data = test::pseudoRandomBytes(3 << 20);  // more than one read
  test::writeFile(dir / "f.zip", data);
  EXPECT_TRUE(verifyFileSignature(dir / "f.zip", key.sign(data), key.publicKey));
  EXPECT_FALSE(verifyFileSignature(dir / "f.zip", key.sign(data.substr(0, 1 << 20)), key.publicKey));
  EXPECT_FALSE(verifyFileSignature(dir / "missing.zip", key.sign(data), key.publicKey));
}

TEST(Signature, FetchedBesideTheFileAndCheckedOnlyWithAKey) {
  TempDir store;
  test::DevServer server;
  ASSERT_TRUE(server.start(store.path()));
  auto http = server.client();
  const SigningKey key = SigningKey::make();
  const std::string data = test::pseudoRandomBytes(200000);
  test::writeFile(store / "a.zip", data);
  test::writeFile(store / "download.zip", data);
  const std::string url = server.url("/a.zip");

  // No key: nothing is asked for.
  EXPECT_TRUE(checkDownloadSignature(*http, "", url, store / "download.zip"));
  EXPECT_EQ(*server.requestCount("/a.zip.sig"), 0);

  Status missing = checkDownloadSignature(*http, key.publicKey, url, store / "download.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            sformat("no signature for %s: %s.sig returned status: 404 Not Found", url, url));

  struct Case {
    std::string sig;
    std::string error;  // empty: verified
  } cases[] = {
      {key.sign(data), ""},
      {key.sign(data + "x"), url + " is not signed by the update key: the signature does not match"},
      {SigningKey::make().sign(data), url + " is not signed by the update key: the signature does not match"},
      {key.sign(data).substr(0, 63), sformat("no signature for %s: %s.sig holds 63 bytes, not 64", url, url)},
      {key.sign(data) + "\n", sformat("no signature for %s: the reply is larger than 64 bytes", url)},
      {std::string(1 << 20, 's'), sformat("no signature for %s: the reply is larger than 64 bytes", url)},
  };
  for (const Case& c : cases) {
    test::writeFile(store / "a.zip.sig", c.sig);
    Status s = checkDownloadSignature(*http, key.publicKey, url, store / "download.zip");
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}
