// Signing for the tests of builds that ask for signatures, done by the real
// minisign tool as a publisher does it. The keys (unencrypted, `minisign -G
// -W`) are made when the build tree is configured, in the build tree only.
// minisign runs natively, also for a test under Wine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quastel::test {

struct SignOptions {
  std::string trustedComment = {};  // empty: minisign's own (time stamp and file name)
  bool legacy = false;         // minisign -l: the legacy form, not pre-hashed
  std::string name = "data";   // the file's name as minisign's trusted comment gives it
};

struct SigningKey {
  std::string publicKey;  // minisign's public key line: what SetupServer::updateKey takes
  std::string keyId;      // its 8 bytes
  std::string publicKeyFile;  // the .pub file's text, as minisign wrote it
  std::string secretKeyFile;  // the Unix path of the secret key

  // The key the signed builds of the tests trust, and one they do not.
  static const SigningKey& update();
  static const SigningKey& other();

  // The signature file (its text) minisign makes for `data`.
  std::string sign(std::string_view data, const SignOptions& options = {}) const;
  // Writes the signature of the file at `path` to `path` + ".minisig", as
  // minisign signs it there (its trusted comment names the file).
  void signFile(const std::filesystem::path& path, const SignOptions& options = {}) const;
};

}  // namespace quastel::test
