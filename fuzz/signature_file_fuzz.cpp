// Signature files come from the setup server. Whatever the bytes: parsing
// never crashes, a parsed file has fields of minisign's sizes, and the one
// that verifies against the seed's key and data is the seed's own signature
// (the same key id, signature, trusted comment and global signature), however
// its lines are written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/signature.h"

using namespace quastel;

namespace {

// The public key of fuzz/corpus/signature_file/signed, made with
// `minisign -G -W`; its secret key was thrown away. The seed signs `data`.
constexpr std::string_view key = "RWQgIq0NBdkb7RoK+D/AWRqyEs1CVibZHMV+DNF1poSmCXMNONvCS40g";
constexpr std::string_view data = "signed bytes\n";
constexpr std::string_view seed = R"(untrusted comment: signature from minisign secret key
RUQgIq0NBdkb7QwClKu+WdteFtJGbx8yKEHs9w2kVlaCFpnLB6ZPHMWZ9/l/jjuNekAk+FfiPqUGJZViTM89JWtRsZ/ttxmnkwc=
trusted comment: quastel fuzz seed
q8sgKp1EBA4a6ua4lGlFRQwCiTI/6irm3n6n4hLg2h5o15JEoHi4PbTJa6Mk6mLzvALYdmIT31wj3HHKIPFwDQ==
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  (void)parseUpdateKey(in);
  Result<MinisignSignature> sig = parseSignatureFile(in);
  if (!sig) return 0;
  if (sig->keyId.size() != 8 || sig->signature.size() != 64 || sig->globalSignature.size() != 64)
    std::abort();
  (void)keyIdText(sig->keyId);
  // The trusted comment's fields, whatever they hold.
  (void)checkSignedName(in, "https://setup.example/1.0-2016Client-Windows.zip");
  SignatureCheck check;
  check.update(data);
  if (check.verify(in, key)) {
    static const MinisignSignature expected = *parseSignatureFile(seed);
    if (sig->keyId != expected.keyId || sig->signature != expected.signature ||
        sig->trustedComment != expected.trustedComment ||
        sig->globalSignature != expected.globalSignature)
      std::abort();
  }
  return 0;
}
