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
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

bool readSecret(const std::string& path, std::string* secret) {
  std::string text;
  if (!readFile(path, &text)) {
    std::cerr << "quastel-signer: cannot read " << path << "\n";
    return false;
  }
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
  // Never over an existing key: that one may be what a released build trusts.
  FILE* f = std::fopen(path.c_str(), "wx");
  if (!f) {
    std::cerr << "quastel-signer: cannot make " << path << " (it may exist already)\n";
    return 1;
  }
  chmod(path.c_str(), 0600);
  const std::string text = toHex(sk) + "\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    std::cerr << "quastel-signer: cannot write " << path << "\n";
    return 1;
  }
  std::cout << toHex(pk) << "\n";
  return 0;
}

int sign(const std::string& secretPath, const std::string& file, std::string sigPath) {
  std::string sk;
  if (!readSecret(secretPath, &sk)) return 1;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "quastel-signer: cannot read " << file << "\n";
    return 1;
  }
  crypto_sign_state state;
  crypto_sign_init(&state);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                       static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) {
    std::cerr << "quastel-signer: cannot read " << file << "\n";
    return 1;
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
  std::ofstream out(sigPath, std::ios::binary | std::ios::trunc);
  out.write(sig.data(), static_cast<std::streamsize>(sig.size()));
  out.close();
  if (!out) {
    std::cerr << "quastel-signer: cannot write " << sigPath << "\n";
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
  if (!readFile(sigPath, &sig)) {
    std::cerr << "quastel-signer: cannot read " << sigPath << "\n";
    return 1;
  }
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
