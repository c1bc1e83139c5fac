// One client installation from a setup server into an empty app directory,
// timed, with the process's peak memory: what bench/install/run.py races
// against curl + unzip and the other peers.
//
//   quastel_install_bench HOST CA_FILE APP_DIR
// prints one JSON line: {"ok": true, "seconds": 0.61, "maxRssKiB": 21000}
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/constants.h"
#include "core/heap_arenas.h"
#include "core/time_zone.h"
#include "install/client_install.h"

int main(int argc, char** argv) {
  using namespace quastel;
  lookUpTimeZoneOnce();  // as the program does
  limitHeapArenas();
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST CA_FILE APP_DIR\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  auto t0 = std::chrono::steady_clock::now();
  auto http = HttpClient::create({pem.str()});
  if (!http) {
    std::fprintf(stderr, "%s\n", http.error().message().c_str());
    return 1;
  }
  SetupServer server{argv[1], *http};
  // Like the window's receiver: keep the last report; note when the
  // download starts and ends to split the time.
  float last = 0;
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  double downloadStart = 0, extractStart = 0;
  Status s = checkAndInstallClient(server, argv[3], clientLane, clientExecutable,
                                   [&](std::string_view text, float f) {
                                     last = f;
                                     if (text.starts_with("Downloading 2016 client (")) downloadStart = since();
                                     if (text.starts_with("Extracting")) extractStart = since();
                                   });
  double seconds = since();
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  if (!s) std::fprintf(stderr, "%s\n", s.error().message().c_str());
  std::printf("{\"ok\": %s, \"seconds\": %.4f, \"download\": %.4f, \"extract\": %.4f, "
              "\"maxRssKiB\": %ld, \"last\": %.2f}\n",
              s ? "true" : "false", seconds, extractStart - downloadStart, seconds - extractStart,
              ru.ru_maxrss, last);
  return s ? 0 : 1;
}
