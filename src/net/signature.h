// Detached signatures of what the setup server hands out, in minisign's
// format. A build made with an update key (QUASTEL_UPDATE_KEY: minisign's
// public key line) takes the bootstrapper asset and each client archive only
// together with the signature file that `minisign -S` makes for it, served at
// the same URL with ".minisig" appended. A build without a key checks
// nothing.
//
// Only minisign's pre-hashed form ("ED") is taken: Ed25519 over the file's
// BLAKE2b-512 hash, so a file of any size is checked as a stream. The file's
// trusted comment is covered by its global signature, which is checked too,
// and the signature's key id must be the update key's. The legacy form
// ("Ed", over the whole file) is refused: its algorithm bytes are not
// signed, so it must not pass for the pre-hashed one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_client.h"

namespace quastel {

// A minisign public key: the line `minisign -G` prints and writes as the
// second line of its .pub file ("RW" and 54 more base64 characters).
struct UpdateKey {
  std::string keyId;      // 8 bytes
  std::string publicKey;  // 32 bytes, Ed25519
};
Result<UpdateKey> parseUpdateKey(std::string_view line);

// A minisign signature file, parsed.
struct MinisignSignature {
  std::string keyId;            // 8 bytes
  std::string signature;        // 64 bytes: Ed25519 over BLAKE2b-512 of the file
  std::string trustedComment;   // the text after "trusted comment: "
  std::string globalSignature;  // 64 bytes: Ed25519 over signature + trusted comment
};
// Lines end in "\n" or "\r\n"; anything after the fourth line is ignored,
// as minisign does.
Result<MinisignSignature> parseSignatureFile(std::string_view text);

// A key id as minisign shows it (hexadecimal, uppercase, without leading zeros).
std::string keyIdText(std::string_view keyId);

// minisign's files with their longest comments stay well below this.
inline constexpr size_t maxSignatureFile = 16384;

// GETs `url` + ".minisig" and returns the file's text once it parses as a
// signature of the form taken. A reply that is not 200, is larger than
// maxSignatureFile or is not such a file is an error that reads
// "no signature for <url>: ...".
Result<std::string> fetchSignature(HttpClient& http, std::string_view url);

// Checks data fed piece by piece against a signature file.
class SignatureCheck {
 public:
  SignatureCheck();
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  void update(std::string_view data);
  // Whether the data fed so far is what the owner of `updateKey` (a public
  // key line) signed in `signatureFile` (its text).
  Status verify(std::string_view signatureFile, std::string_view updateKey);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The file a verified signature file is for: minisign's default trusted
// comment, "timestamp:<n>\tfile:<name>" (newer versions add "\thashed"),
// names the file signed, so a signature of one file (an old version,
// another lane) cannot pass for another. A trusted comment with a `file:`
// field that names another file than `url`'s last path segment is refused
// ("signature of <requested> is for <signed>"); one without such a field is
// taken. Publishers keep minisign's default trusted comment.
Status checkSignedName(std::string_view signatureFile, std::string_view url);

// The same for a whole file, read in pieces.
Status verifyFileSignature(const std::filesystem::path& file, std::string_view signatureFile,
                           std::string_view updateKey);

// What a download stage asks before it downloads: with no key nothing (the
// result is empty); with one, the signature file at `url` + ".minisig",
// which must be the update key's (its key id and the trusted comment's
// global signature, which need not wait for the file) and name the file at
// `url` (checkSignedName). So a signature that can never pass costs no
// download. Errors read "no signature for <url>: ...", "<url> is not signed
// by the update key: ..." or checkSignedName's.
Result<std::string> fetchSignatureAhead(HttpClient& http, std::string_view updateKey, std::string_view url);

// Then, once the download is complete: whether `file` is what
// `signatureFile` (fetchSignatureAhead's result) signs; nothing to check
// when it is empty ("<url> is not signed by the update key: ...").
Status checkDownloadedFile(const std::filesystem::path& file, std::string_view signatureFile,
                           std::string_view updateKey, std::string_view url);

}  // namespace quastel
