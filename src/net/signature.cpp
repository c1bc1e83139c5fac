/*
 * Parses minisign key lines and signature files and checks them with libsodium against a file's
 * BLAKE2b-512 digest. A download starts in fetchSignatureAhead, which gets the signature text and
 * checks all that can be checked without the file; that text then goes to checkDownloadedFile,
 * which streams the finished file through SignatureCheck. The signature travels between the stages
 * as text and is parsed again at each one. Within SignatureCheck, every update call must come
 * before the verify call that finishes the hash.
 */
#include "net/signature.h"

#include <sodium.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/strings.h"

namespace quastel {

namespace {

constexpr size_t keyIdBytes = 8, publicKeyBytes = 32, signatureBytes = 64,
                 hashBytes = 64;  // BLAKE2b-512
constexpr std::string_view keyAlgorithm = "Ed", prehashedAlgorithm = "ED", legacyAlgorithm = "Ed";
constexpr std::string_view untrustedPrefix = "untrusted comment: ", trustedPrefix = "trusted comment: ";
// The trusted comment's field that names the file signed.
constexpr std::string_view fileField = "file:";

// sodium_init returns 0 the first time, 1 if the library was already set up and -1 on failure,
// hence the test for >= 0. The outcome is kept, so a failed start is not retried.
bool sodiumReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Exactly `size` bytes in standard base64 (with padding), nothing around them.
std::optional<std::string> fromBase64(std::string_view text, size_t size) {
  // The buffer has exactly the wanted size, so longer data fails in the decoder and shorter data
  // fails the length test. Because an end pointer is passed, sodium does not report a stop at a
  // foreign character as an error; comparing `end` with the end of the text catches it.
  std::string out(size, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != size || end != text.data() + text.size())
    return std::nullopt;
  return out;
}

// The file's lines without their line breaks ("\n" or "\r\n").
std::vector<std::string_view> lines(std::string_view text, size_t count) {
  // The views point into `text`, which must outlive them. A final line break adds no empty line:
  // "a\nb\n" gives two lines, "a" and "b".
  std::vector<std::string_view> out;
  while (out.size() < count && !text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

Error notASignature(std::string_view why) {
  return Error(sformat("it is not a minisign signature file (%s)", why));
}

// Only the message's length is passed on: the signature must hold 64 bytes and the key 32, which
// the exact sizes demanded by fromBase64 ensure for parsed values.
bool verifies(std::string_view signature, std::string_view message, std::string_view publicKey) {
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                     bytes(publicKey)) == 0;
}

}  // namespace

std::string keyIdText(std::string_view keyId) {
  // minisign shows the id as a little-endian 64-bit number in upper-case
  // hexadecimal without leading zeros ("%" PRIX64), so an id reads here as
  // it does in its .pub file and in `minisign -V`.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, since the most significant byte is stored last. The
  // bytes 34 12 00 00 00 00 00 00 give "0000000000001234", cut to "1234"; an id of zeros gives
  // "0".
  for (size_t i = keyId.size(); i-- > 0;) {
    const auto b = static_cast<unsigned char>(keyId[i]);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  const size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<UpdateKey> parseUpdateKey(std::string_view line) {
  // 2 + 8 + 32 = 42 bytes, which is 56 base64 characters without padding; the leading bytes "Ed"
  // encode to "RW".
  std::optional<std::string> raw = fromBase64(line, keyAlgorithm.size() + keyIdBytes + publicKeyBytes);
  if (!raw || raw->substr(0, keyAlgorithm.size()) != keyAlgorithm)
    return Error("an update key is minisign's public key line: \"RW\" and 54 more base64 characters");
  return UpdateKey{raw->substr(2, keyIdBytes), raw->substr(2 + keyIdBytes)};
}

Result<MinisignSignature> parseSignatureFile(std::string_view text) {
  const std::vector<std::string_view> l = lines(text, 4);
  if (l.size() < 4) return notASignature("fewer than four lines");
  if (!l[0].starts_with(untrustedPrefix))
    return notASignature("line 1 does not start with \"untrusted comment: \"");
  std::optional<std::string> sig = fromBase64(l[1], 2 + keyIdBytes + signatureBytes);
  if (!sig) return notASignature("line 2 is not a signature in base64");
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  // The two tags differ only in case, so this comparison must stay exact. The legacy form is
  // singled out to give an error that tells the publisher how to sign instead.
  if (algorithm == legacyAlgorithm)
    return Error(
        "it is in minisign's legacy form (\"Ed\"), which is not taken: sign in the default, "
        "pre-hashed form (without -l)");
  if (algorithm != prehashedAlgorithm)
    return Error("its algorithm is not minisign's pre-hashed Ed25519 (\"ED\")");
  if (!l[2].starts_with(trustedPrefix))
    return notASignature("line 3 does not start with \"trusted comment: \"");
  std::optional<std::string> global = fromBase64(l[3], signatureBytes);
  if (!global) return notASignature("line 4 is not a global signature in base64");
  return MinisignSignature{sig->substr(2, keyIdBytes), sig->substr(2 + keyIdBytes),
                           std::string(l[2].substr(trustedPrefix.size())), std::move(*global)};
}

Result<std::string> fetchSignature(HttpClient& http, std::string_view url) {
  const std::string sigUrl = std::string(url) + ".minisig";
  HttpClient::TextResult r = http.getText(sigUrl, maxSignatureFile);
  if (!r.reply) return errorf("no signature for %s: %w", url, *r.error);
  // The status is tested before r.error, so a reply other than 200 is reported by its status even
  // when an error is set as well.
  if (r.reply->response.status != 200)
    return errorf("no signature for %s: %s returned status: %s", url, sigUrl,
                  r.reply->response.statusText);
  if (r.error) return errorf("no signature for %s: %w", url, *r.error);
  if (Result<MinisignSignature> parsed = parseSignatureFile(r.reply->body); !parsed)
    return errorf("no signature for %s: %s: %w", url, sigUrl, parsed.error());
  return std::move(r.reply->body);
}

struct SignatureCheck::State {
  crypto_generichash_state hash;
  std::optional<std::string> digest;  // once the data is complete
};

// A failed library start is not reported here; verify returns it through parseWithKey.
SignatureCheck::SignatureCheck() : state_(std::make_unique<State>()) {
  (void)sodiumReady();
  crypto_generichash_init(&state_->hash, nullptr, 0, hashBytes);
}

// Defaulted here because unique_ptr needs the complete State to destroy it.
SignatureCheck::~SignatureCheck() = default;

void SignatureCheck::update(std::string_view data) {
  crypto_generichash_update(&state_->hash, bytes(data), data.size());
}

namespace {

// The parts of a check that need no file: the signature file parses, is of
// the update key and its trusted comment is the key owner's.
struct CheckedParts {
  UpdateKey key;
  MinisignSignature signature;
};

// Establishes only that both texts parse and that the key ids agree. An id is a label and proves
// no signature, so callers go on to trustedCommentVerifies.
Result<CheckedParts> parseWithKey(std::string_view signatureFile, std::string_view updateKey) {
  if (!sodiumReady()) return Error("the signature library cannot start");
  Result<UpdateKey> key = parseUpdateKey(updateKey);
  if (!key) return key.takeError();
  Result<MinisignSignature> sig = parseSignatureFile(signatureFile);
  if (!sig) return sig.takeError();
  if (sig->keyId != key->keyId)
    return Error(sformat("the signature's key id %s is not the update key's %s", keyIdText(sig->keyId),
                         keyIdText(key->keyId)));
  return CheckedParts{std::move(*key), std::move(*sig)};
}

bool trustedCommentVerifies(const CheckedParts& p) {
  // The signed message is the 64 raw signature bytes followed directly by the comment text without
  // its "trusted comment: " prefix. This ties the comment to this one signature.
  return verifies(p.signature.globalSignature, p.signature.signature + p.signature.trustedComment,
                  p.key.publicKey);
}

}  // namespace

Status SignatureCheck::verify(std::string_view signatureFile, std::string_view updateKey) {
  Result<CheckedParts> parts = parseWithKey(signatureFile, updateKey);
  if (!parts) return parts.takeError();
  // A hash state can be finished only once, so the digest is kept and verify can be called again
  // with another signature file. A parse failure above returns before this point and leaves the
  // hash open.
  if (!state_->digest) {
    std::string digest(hashBytes, '\0');
    crypto_generichash_final(&state_->hash, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
    state_->digest = std::move(digest);
  }
  if (!verifies(parts->signature.signature, *state_->digest, parts->key.publicKey))
    return Error("the signature does not match");
  if (!trustedCommentVerifies(*parts)) return Error("the trusted comment's signature does not match");
  return {};
}

namespace {

Status checkNameIn(std::string_view trustedComment, std::string_view url) {
  // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is the name.
  const std::string_view requested = url.substr(url.rfind('/') + 1);
  std::string_view fields = trustedComment;
  // Fields are separated by tabs: "timestamp:5\tfile:a.zip\thashed" is compared on "a.zip" alone.
  // The loop does not stop at a match, so if `file:` occurs more than once, each one must name the
  // requested file.
  while (!fields.empty()) {
    const size_t tab = fields.find('\t');
    const std::string_view field = fields.substr(0, tab);
    fields.remove_prefix(tab == std::string_view::npos ? fields.size() : tab + 1);
    if (!field.starts_with(fileField)) continue;
    if (std::string_view signedName = field.substr(fileField.size()); signedName != requested)
      return Error(sformat("signature of %s is for %s", requested, printableText(signedName)));
  }
  return {};
}

}  // namespace

// No signature is verified here, so the answer counts only for a signature file that has already
// been verified.
Status checkSignedName(std::string_view signatureFile, std::string_view url) {
  Result<MinisignSignature> sig = parseSignatureFile(signatureFile);
  if (!sig) return sig.takeError();
  return checkNameIn(sig->trustedComment, url);
}

Status verifyFileSignature(const std::filesystem::path& file, std::string_view signatureFile,
                           std::string_view updateKey) {
  auto in = files::openRead(file);
  if (!in) return in.takeError();
  SignatureCheck check;
  std::string buffer(1 << 20, '\0');
  // A read of 0 bytes ends the file. A read error returns before verify, so a partly read file is
  // never judged.
  for (;;) {
    Result<size_t> n = in->read(buffer.data(), buffer.size());
    if (!n) return n.takeError();
    if (*n == 0) break;
    check.update(std::string_view(buffer.data(), *n));
  }
  return check.verify(signatureFile, updateKey);
}

Result<std::string> fetchSignatureAhead(HttpClient& http, std::string_view updateKey, std::string_view url) {
  // The empty result tells checkDownloadedFile that there is nothing to check. With a key, a
  // successful result cannot be empty, because parsing requires four lines.
  if (updateKey.empty()) return std::string();
  Result<std::string> signature = fetchSignature(http, url);
  if (!signature) return signature.takeError();
  Result<CheckedParts> parts = parseWithKey(*signature, updateKey);
  if (!parts) return errorf("%s is not signed by the update key: %w", url, parts.error());
  if (!trustedCommentVerifies(*parts))
    return errorf("%s is not signed by the update key: the trusted comment's signature does not match", url);
  // The name is read only once the comment is known to be the key owner's.
  if (Status named = checkNameIn(parts->signature.trustedComment, url); !named) return named.takeError();
  return signature;
}

Status checkDownloadedFile(const std::filesystem::path& file, std::string_view signatureFile,
                           std::string_view updateKey, std::string_view url) {
  if (signatureFile.empty()) return {};
  // `url` serves only the error text here; the signed name was already compared in
  // fetchSignatureAhead.
  if (Status s = verifyFileSignature(file, signatureFile, updateKey); !s)
    return errorf("%s is not signed by the update key: %w", url, s.error());
  return {};
}

}  // namespace quastel
