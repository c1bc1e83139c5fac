// Detached signatures of what the setup server hands out. A build made with
// an update key (QUASTEL_UPDATE_KEY, an Ed25519 public key) takes the
// bootstrapper asset and each client archive only together with a signature
// of its bytes served at the same URL with ".sig" appended: 64 bytes,
// Ed25519ph (RFC 8032's pre-hashed form, libsodium's crypto_sign_init /
// update / final), so a file of any size is checked as a stream. A build
// without a key checks nothing.
//
// tools/signer makes the keys and the signatures.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace quastel {

inline constexpr size_t updateKeyBytes = 32;
inline constexpr size_t signatureBytes = 64;

// The public key as the build option writes it: 64 hexadecimal digits. The
// result is the 32 raw bytes.
Result<std::string> parseUpdateKey(std::string_view hex);

// GETs `url` + ".sig" and returns the signature's 64 bytes. A reply that is
// not 200 or not exactly 64 bytes long is an error.
Result<std::string> fetchSignature(HttpClient& http, std::string_view url);

// Checks data fed piece by piece against a signature.
class SignatureCheck {
 public:
  SignatureCheck();
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  void update(std::string_view data);
  // Whether the data fed so far is what the key's owner signed.
  Status verify(std::string_view signature, std::string_view publicKey);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same for a whole file, read in pieces.
Status verifyFileSignature(const std::filesystem::path& file, std::string_view signature,
                           std::string_view publicKey);

// What a download stage does: with no key nothing; with one, the file must
// carry a valid signature at `url` + ".sig". The error tells which of the two
// failed ("no signature for <url>: ..." or "<url> is not signed by the update
// key").
Status checkDownloadSignature(HttpClient& http, std::string_view publicKey, std::string_view url,
                              const std::filesystem::path& file);

}  // namespace quastel
