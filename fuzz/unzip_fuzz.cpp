// Client archives come from the network: any bytes must extract or fail with
// a clear error, never crash, and never put a file outside the target folder.
// The same bytes also go through the extraction that follows a download, in
// pieces whose size the input's first byte chooses: where the plain
// extraction fails, so does it, and where both succeed they leave the same
// files with the same contents.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/file.h"
#include "zip/unzip.h"

namespace fs = std::filesystem;

namespace {

void onlyInside(const fs::path& box) {
  // The targets sit three levels down, so a name that climbs out shows.
  auto only = [](const fs::path& dir, const char* a, const char* b, const char* c) {
    for (const auto& e : fs::directory_iterator(dir)) {
      auto name = e.path().filename();
      if (name != a && name != b && name != c) std::abort();
    }
  };
  only(box, "input.zip", "download.zip", "a");
  only(box / "a", "b", "b", "b");
  only(box / "a" / "b", "out", "streamed", "streamed");
}

std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out[e.path().lexically_relative(root).generic_string()] = s.str();
  }
  return out;
}

}  // namespace

// The extracted files are thrown away at once: sending each to the disk
// would take most of the fuzzer's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quastel::files::testing::skipDurableSyncsForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path box = fs::temp_directory_path() / ("quastel-unzip-fuzz-" + std::to_string(getpid()));
  std::error_code ec;
  fs::remove_all(box, ec);
  const fs::path target = box / "a" / "b" / "out";
  const fs::path streamed = box / "a" / "b" / "streamed";
  fs::create_directories(target);
  fs::create_directories(streamed);
  const fs::path archive = box / "input.zip";
  if (FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  quastel::Status s = quastel::unzipToDir(archive, target);
  if (!s && s.error().message().empty()) std::abort();
  onlyInside(box);

  const size_t piece = size == 0 ? 1 : size_t{1} + data[0] * 7u;
  quastel::Status t;
  {
    quastel::StreamingUnzip stream(box / "download.zip", streamed);
    std::ofstream out(box / "download.zip", std::ios::binary);
    bool stopped = false;
    for (size_t at = 0; at < size && !stopped; at += piece) {
      size_t n = std::min(piece, size - at);
      out.write(reinterpret_cast<const char*>(data) + at, static_cast<std::streamsize>(n));
      out.flush();
      // Without a space check the stream never stops the download.
      if (!stream.advance(at + n, size)) stopped = true;
    }
    out.close();
    t = stream.finish();
    if (stopped) std::abort();
  }
  if (!t && t.error().message().empty()) std::abort();
  onlyInside(box);
  if (!s && t) std::abort();
  if (s && t && contents(target) != contents(streamed)) std::abort();
  fs::remove_all(box, ec);
  return 0;
}
