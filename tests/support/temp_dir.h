// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quastel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& data);
// Waits up to `seconds` for the file to appear and returns its content
// (empty when it never did).
std::string waitForFile(const std::filesystem::path& p, int seconds);
// `n` bytes that are not text and do not repeat in short cycles (download
// and signature payloads), the same for every call.
std::string pseudoRandomBytes(size_t n);

}  // namespace quastel::test
