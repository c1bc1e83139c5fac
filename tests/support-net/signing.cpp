#include "support-net/signing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/temp_dir.h"

namespace quastel::test {

SigningKey SigningKey::make() {
  EXPECT_GE(sodium_init(), 0);
  SigningKey key;
  key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
  key.secretKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(key.publicKey.data()),
                      reinterpret_cast<unsigned char*>(key.secretKey.data()));
  return key;
}

std::string SigningKey::sign(std::string_view data) const {
  crypto_sign_state state;
  crypto_sign_init(&state);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                           reinterpret_cast<const unsigned char*>(secretKey.data()));
  return sig;
}

void SigningKey::signFile(const std::filesystem::path& path) const {
  std::filesystem::path sig = path;
  sig += ".sig";
  writeFile(sig, sign(readFile(path)));
}

}  // namespace quastel::test
