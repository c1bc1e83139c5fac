#include "net/signature.h"

#include <sodium.h>

#include <mutex>

#include "core/file.h"
#include "core/format.h"

namespace quastel {

namespace {

bool sodiumReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> parseUpdateKey(std::string_view hex) {
  if (hex.size() != 2 * updateKeyBytes)
    return Error(sformat("an update key is %d hexadecimal digits, not %d", 2 * updateKeyBytes,
                         hex.size()));
  std::string key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("an update key holds only hexadecimal digits");
    key.push_back(static_cast<char>(hi * 16 + lo));
  }
  return key;
}

Result<std::string> fetchSignature(HttpClient& http, std::string_view url) {
  const std::string sigUrl = std::string(url) + ".sig";
  HttpClient::TextResult r = http.getText(sigUrl, signatureBytes);
  if (!r.reply) return errorf("no signature for %s: %w", url, *r.error);
  if (r.reply->response.status != 200)
    return errorf("no signature for %s: %s returned status: %s", url, sigUrl,
                  r.reply->response.statusText);
  if (r.error) return errorf("no signature for %s: %w", url, *r.error);
  if (r.reply->body.size() != signatureBytes)
    return errorf("no signature for %s: %s holds %d bytes, not %d", url, sigUrl,
                  r.reply->body.size(), signatureBytes);
  return std::move(r.reply->body);
}

struct SignatureCheck::State {
  crypto_sign_state sign;
};

SignatureCheck::SignatureCheck() : state_(std::make_unique<State>()) {
  (void)sodiumReady();
  crypto_sign_init(&state_->sign);
}

SignatureCheck::~SignatureCheck() = default;

void SignatureCheck::update(std::string_view data) {
  crypto_sign_update(&state_->sign, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
}

Status SignatureCheck::verify(std::string_view signature, std::string_view publicKey) {
  if (!sodiumReady()) return Error("the signature library cannot start");
  if (signature.size() != signatureBytes || publicKey.size() != updateKeyBytes)
    return Error("the signature or the key has the wrong length");
  // crypto_sign_final_verify takes the signature as non-const.
  std::string sig(signature);
  if (crypto_sign_final_verify(&state_->sign, reinterpret_cast<unsigned char*>(sig.data()),
                               reinterpret_cast<const unsigned char*>(publicKey.data())) != 0)
    return Error("the signature does not match");
  return {};
}

Status verifyFileSignature(const std::filesystem::path& file, std::string_view signature,
                           std::string_view publicKey) {
  auto in = files::openRead(file);
  if (!in) return in.takeError();
  SignatureCheck check;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    Result<size_t> n = in->read(buffer.data(), buffer.size());
    if (!n) return n.takeError();
    if (*n == 0) break;
    check.update(std::string_view(buffer.data(), *n));
  }
  return check.verify(signature, publicKey);
}

Status checkDownloadSignature(HttpClient& http, std::string_view publicKey, std::string_view url,
                              const std::filesystem::path& file) {
  if (publicKey.empty()) return {};
  Result<std::string> signature = fetchSignature(http, url);
  if (!signature) return signature.takeError();
  if (Status s = verifyFileSignature(file, *signature, publicKey); !s)
    return errorf("%s is not signed by the update key: %w", url, s.error());
  return {};
}

}  // namespace quastel
