// Runs one client installation, as the installer does, for the tests that
// stop an installation half-way: install_child HOST CA_FILE APP_DIR.
// QUASTEL_TEST_DELTA_STEP pauses or refuses a delta update's renames
// (deltamoves::testing::stepHookFromEnvironment).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/args.h"
#include "core/constants.h"
#include "core/paths.h"
#include "install/client_install.h"
#include "install/delta_moves.h"

int main(int argc, char** argv) {
  using namespace quastel;
  auto args = processArguments(argc, argv);
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: install_child HOST CA_FILE APP_DIR\n");
    return 2;
  }
  std::ifstream in(fromUtf8(args[2]), std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  auto http = HttpClient::create({pem.str()});
  if (!http) {
    std::fprintf(stderr, "%s\n", http.error().message().c_str());
    return 1;
  }
  SetupServer server{args[1], *http};
  deltamoves::testing::stepHookFromEnvironment();
  Status s = checkAndInstallClient(server, fromUtf8(args[3]), clientLane, clientExecutable, {});
  if (!s) std::fprintf(stderr, "%s\n", s.error().message().c_str());
  return s ? 0 : 1;
}
