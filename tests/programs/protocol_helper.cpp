// A stand-in for the registered handler in tests: writes the arguments it was
// started with, one per line, to "<own path>.args"; with "--wait" as its first
// argument it then stays running until "<own path>.stop" appears, so a test
// can try to overwrite a running executable.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/args.h"
#include "core/paths.h"

int main(int argc, char** argv) {
  using namespace quastel;
  std::vector<std::string> args = processArguments(argc, argv);
  auto self = executablePath();
  if (!self) return 2;
  fs::path record = *self, tmp = *self, stop = *self;
  record += ".args";
  tmp += ".args.tmp";
  stop += ".stop";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, record, ec);
  if (args.size() > 1 && args[1] == "--wait") {
    for (int i = 0; i < 1200 && !fs::exists(stop, ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
