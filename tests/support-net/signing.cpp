/*
 * Signs test data by running minisign through a small shell script and collecting the file it
 * leaves. Keys are read from the build tree once, on first use. sign() works in a temporary folder
 * of its own and learns the outcome from which file appears, the signature or the failure log, not
 * from the process's exit. Failures are reported to GoogleTest and give an empty string.
 */
#include "support-net/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/signature.h"
#include "support/child_process.h"
#include "support/host_paths.h"
#include "support/temp_dir.h"
#include "core/paths.h"

namespace quastel::test {

namespace {

SigningKey load(const std::string& name) {
  SigningKey key;
  key.secretKeyFile = std::string(QUASTEL_MINISIGN_KEYS) + "/" + name + ".key";
  // The .pub file: an untrusted comment, then the key line.
  key.publicKeyFile = readFile(hostPath(std::string(QUASTEL_MINISIGN_KEYS) + "/" + name + ".pub"));
  const std::string& pub = key.publicKeyFile;
  // Takes the second line, with or without a newline at its end.
  const size_t start = pub.find('\n') + 1, end = pub.find('\n', start);
  key.publicKey = pub.substr(start, end == std::string::npos ? std::string::npos : end - start);
  Result<UpdateKey> parsed = parseUpdateKey(key.publicKey);
  // A key that does not parse fails the test but is still returned, with keyId left empty.
  EXPECT_TRUE(parsed) << name << ".pub: " << (parsed ? "" : parsed.error().message());
  if (parsed) key.keyId = parsed->keyId;
  return key;
}

// minisign writes its output beside the signature; the signature appears
// under its name only once it is whole, so a test that cannot wait for the
// tool's end (under Wine) waits for the file.
constexpr const char* signScript = R"(PATH=/usr/bin:/bin
m=$1 k=$2 f=$3 o=$4 l=$5; shift 5
if "$m" -S $l -s "$k" -m "$f" -x "$o.part" "$@" >"$o.log" 2>&1 </dev/null
then mv "$o.part" "$o"; else mv "$o.log" "$o.failed"; fi)";

}  // namespace

const SigningKey& SigningKey::update() {
  static const SigningKey key = load("update");
  return key;
}

const SigningKey& SigningKey::other() {
  static const SigningKey key = load("other");
  return key;
}

std::string SigningKey::sign(std::string_view data, const SignOptions& options) const {
  TempDir dir;
  const fs::path signedFile = dir.path() / fromUtf8(options.name);
  fs::path signatureFile = signedFile;
  signatureFile += ".minisig";
  fs::path failedFile = signatureFile;
  failedFile += ".failed";
  writeFile(signedFile, std::string(data));
  Result<std::string> file = unixPath(signedFile);
  Result<std::string> out = unixPath(signatureFile);
  if (!file || !out) {
    ADD_FAILURE() << "no Unix path for " << (file ? out.error() : file.error()).message();
    return {};
  }
  // "sh" becomes $0, so the script's $1 to $5 are the tool, key, input, output and legacy flag.
  // After its shift, "$@" holds what is added below. $l stands unquoted there, so an empty flag
  // vanishes instead of becoming an empty argument.
  std::vector<std::string> args{"-c", signScript, "sh", QUASTEL_MINISIGN, secretKeyFile, *file, *out,
                                options.legacy ? "-l" : ""};
  if (!options.trustedComment.empty()) args.insert(args.end(), {"-t", options.trustedComment});
  Result<ChildProcess> child = ChildProcess::startHostProgram(QUASTEL_SIGN_SHELL, args);
  if (!child) {
    ADD_FAILURE() << "cannot start minisign: " << child.error().message();
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(signatureFile, ec)) return readFile(signatureFile);
    // The script renames its log to this name when minisign fails, which ends the wait early and
    // gives the reason.
    if (std::filesystem::exists(failedFile, ec)) {
      ADD_FAILURE() << "minisign failed: " << readFile(failedFile);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "minisign made no signature within 60 s";
  return {};
}

void SigningKey::signFile(const std::filesystem::path& path, const SignOptions& options) const {
  std::filesystem::path sig = path;
  sig += ".minisig";
  // The caller's options are copied because the name is replaced by that of the file; a name set
  // by the caller has no effect here.
  SignOptions named = options;
  named.name = toUtf8(path.filename());  // as minisign names it in its trusted comment
  writeFile(sig, sign(readFile(path), named));
}

}  // namespace quastel::test
