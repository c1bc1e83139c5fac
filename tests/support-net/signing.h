// A signing key made for one test, signing as tools/signer does (Ed25519ph),
// for the tests of builds that ask for signatures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quastel::test {

struct SigningKey {
  std::string publicKey;  // 32 bytes: what SetupServer::updateKey takes
  std::string secretKey;  // 64 bytes

  static SigningKey make();
  // The detached signature (64 bytes) of `data`.
  std::string sign(std::string_view data) const;
  // Writes the signature of the file at `path` to `path` + ".sig".
  void signFile(const std::filesystem::path& path) const;
};

}  // namespace quastel::test
