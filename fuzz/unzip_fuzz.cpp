// Client archives come from the network: any bytes must extract or fail with
// a clear error, never crash, and never put a file outside the target folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "install/unzip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path box = fs::temp_directory_path() / ("quastel-unzip-fuzz-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(box, ec);
  // The target sits three levels down, so a name that climbs out shows.
  const fs::path target = box / "a" / "b" / "out";
  fs::create_directories(target);
  const fs::path archive = box / "input.zip";
  if (FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  quastel::Status s = quastel::unzipToDir(archive, target);
  if (!s && s.error().message().empty()) std::abort();
  auto only = [](const fs::path& dir, const char* a, const char* b) {
    for (const auto& e : fs::directory_iterator(dir)) {
      auto name = e.path().filename();
      if (name != a && name != b) std::abort();
    }
  };
  only(box, "input.zip", "a");
  only(box / "a", "b", "b");
  only(box / "a" / "b", "out", "out");
  fs::remove_all(box, ec);
  return 0;
}
