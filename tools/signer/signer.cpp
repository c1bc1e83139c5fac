// quastel-signer: makes the update key of a build and signs what the setup
// server hands out with it.
//
//   quastel-signer keygen SECRET_FILE        makes a key pair; prints the public key
//   quastel-signer public SECRET_FILE        prints the public key
//   quastel-signer sign SECRET_FILE FILE [SIG_FILE | -]
//                                            writes FILE's signature to FILE.sig
//                                            (or SIG_FILE, or standard output)
//   quastel-signer verify PUBLIC_KEY FILE [SIG_FILE]
//                                            exit 0 when the signature matches
//
// The public key is printed as the 64 hexadecimal digits that QUASTEL_UPDATE_KEY
// takes; the secret file holds the 64-byte secret key as 128 hexadecimal
// digits and is made readable by its owner only. Signatures are detached,
// 64 bytes, Ed25519ph (libsodium's crypto_sign_init / update / final), which
// the program checks as the download streams (src/net/signature.h).
#include <sodium.h>

#include <iostream>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/paths.h"
#include "net/signature.h"

namespace {

int usage() {
  std::cerr << "usage: quastel-signer keygen SECRET_FILE\n"
               "       quastel-signer public SECRET_FILE\n"
               "       quastel-signer sign SECRET_FILE FILE [SIG_FILE | -]\n"
               "       quastel-signer verify PUBLIC_KEY FILE [SIG_FILE]\n";
  return 2;
}

std::string toHex(const std::string& bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  out.pop_back();
  return out;
}

namespace files = quastel::files;

// Key and signature files are small: anything larger is not one.
bool readSmallFile(const std::string& path, std::string* out) {
  auto data = files::readWholeFile(quastel::fromUtf8(path), 4096);
  if (!data) {
    std::cerr << "quastel-signer: " << data.error().message() << "\n";
    return false;
  }
  *out = std::move(*data);
  return true;
}

bool readSecret(const std::string& path, std::string* secret) {
  std::string text;
  if (!readSmallFile(path, &text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  secret->assign(crypto_sign_SECRETKEYBYTES, '\0');
  size_t len = 0;
  if (text.size() != 2 * crypto_sign_SECRETKEYBYTES ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(secret->data()), secret->size(), text.data(),
                     text.size(), nullptr, &len, nullptr) != 0 ||
      len != crypto_sign_SECRETKEYBYTES) {
    std::cerr << "quastel-signer: " << path << " holds no secret key\n";
    return false;
  }
  return true;
}

std::string publicOf(const std::string& secret) {
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0');
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(pk.data()),
                               reinterpret_cast<const unsigned char*>(secret.data()));
  return pk;
}

int keygen(const std::string& path) {
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()),
                      reinterpret_cast<unsigned char*>(sk.data()));
  // Written beside the key's place, readable by its owner only, then moved
  // there — never over an existing key: that one may be what a released
  // build trusts.
  const auto target = quastel::fromUtf8(path);
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = files::createNew(dir, ".quastel-signer-", ".tmp", {.mode = 0600});
  quastel::Status written = tmp ? tmp->write(toHex(sk) + "\n") : quastel::Status(tmp.error());
  sodium_memzero(sk.data(), sk.size());
  if (tmp) {
    const auto tmpPath = tmp->path();
    if (written) written = tmp->close();
    if (written) written = files::rename(tmpPath, target, false);
    if (!written) (void)files::removeFile(tmpPath);
  }
  if (!written) {
    std::cerr << "quastel-signer: cannot make " << path << ": " << written.error().message() << "\n";
    return 1;
  }
  std::cout << toHex(pk) << "\n";
  return 0;
}

int sign(const std::string& secretPath, const std::string& file, std::string sigPath) {
  std::string sk;
  if (!readSecret(secretPath, &sk)) return 1;
  auto in = files::openRead(quastel::fromUtf8(file));
  if (!in) {
    std::cerr << "quastel-signer: " << in.error().message() << "\n";
    return 1;
  }
  crypto_sign_state state;
  crypto_sign_init(&state);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) {
      std::cerr << "quastel-signer: " << n.error().message() << "\n";
      return 1;
    }
    if (*n == 0) break;
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), *n);
  }
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                           reinterpret_cast<const unsigned char*>(sk.data()));
  sodium_memzero(sk.data(), sk.size());
  if (sigPath == "-") {
    std::cout.write(sig.data(), static_cast<std::streamsize>(sig.size()));
    return std::cout.flush() ? 0 : 1;
  }
  if (sigPath.empty()) sigPath = file + ".sig";
  if (quastel::Status w = files::writeWholeFile(quastel::fromUtf8(sigPath), sig, {.mode = 0644}); !w) {
    std::cerr << "quastel-signer: " << w.error().message() << "\n";
    return 1;
  }
  return 0;
}

int verify(const std::string& publicHex, const std::string& file, std::string sigPath) {
  auto key = quastel::parseUpdateKey(publicHex);
  if (!key) {
    std::cerr << "quastel-signer: " << key.error().message() << "\n";
    return 2;
  }
  if (sigPath.empty()) sigPath = file + ".sig";
  std::string sig;
  if (!readSmallFile(sigPath, &sig)) return 1;
  quastel::Status s = quastel::verifyFileSignature(quastel::fromUtf8(file), sig, *key);
  if (!s) {
    std::cerr << "quastel-signer: " << file << ": " << s.error().message() << "\n";
    return 1;
  }
  std::cout << file << ": signature matches\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::cerr << "quastel-signer: libsodium cannot start\n";
    return 1;
  }
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "keygen") return keygen(a[1]);
  if (a.size() == 2 && a[0] == "public") {
    std::string sk;
    if (!readSecret(a[1], &sk)) return 1;
    std::cout << toHex(publicOf(sk)) << "\n";
    return 0;
  }
  if ((a.size() == 3 || a.size() == 4) && a[0] == "sign") return sign(a[1], a[2], a.size() == 4 ? a[3] : "");
  if ((a.size() == 3 || a.size() == 4) && a[0] == "verify")
    return verify(a[1], a[2], a.size() == 4 ? a[3] : "");
  return usage();
}
