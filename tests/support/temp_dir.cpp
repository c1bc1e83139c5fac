/*
 * Gives each test a randomly named folder that lives as long as its TempDir, and reads, writes,
 * awaits and generates the files put in it.
 */
#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

namespace quastel::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("quastel-test-" + std::to_string(rd()));
    std::error_code ec;
    // False without an error when the folder already exists, so a taken name draws another number
    // instead of sharing it.
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string waitForFile(const std::filesystem::path& p, int seconds) {
  // Twenty looks a second: 3 seconds make 60. The file is read at first sight, so its writer
  // should rename it into place complete.
  for (int i = 0; i < seconds * 20; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return readFile(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::string pseudoRandomBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Keeps bits 23 to 30, since the low bits of such a generator repeat quickly.
    c = static_cast<char>(x >> 23);
  }
  return s;
}

}  // namespace quastel::test
