// Holds a file open for a while, as a virus scanner or the search indexer
// does right after a program is written:
//   file_holder FILE READY MS [sharing-delete]
// opens FILE for reading, sharing reading and writing but not deletion, so on
// Windows nobody can rename or remove it (nor rename a folder that holds it)
// meanwhile; then makes the file READY, so the test knows it is held, sleeps
// MS milliseconds and ends. With "sharing-delete" it shares deletion too, as
// most scanners do: a removal of FILE then works, but the file stays in its
// folder (and the folder cannot be removed) until the holder lets go. On
// POSIX the open holds nothing up.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/args.h"
#include "core/paths.h"

#ifdef _WIN32
#include <windows.h>

#include "core/file.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  using namespace quastel;
  const std::vector<std::string> args = processArguments(argc, argv);
  if (args.size() != 4 && !(args.size() == 5 && args[4] == "sharing-delete")) return 2;
  const std::filesystem::path file = fromUtf8(args[1]);
#ifdef _WIN32
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (args.size() == 5 ? FILE_SHARE_DELETE : 0);
  HANDLE h = CreateFileW(files::systemPath(file).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
#else
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 3;
#endif
  { std::ofstream(fromUtf8(args[2])) << "held\n"; }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[3])));
#ifdef _WIN32
  CloseHandle(h);
#else
  ::close(fd);
#endif
  return 0;
}
