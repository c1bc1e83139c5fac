// A bootstrapper stand-in for the self-update tests: runs the update on its
// own executable against the given setup host, trusting the given CA file,
// and writes "ok" or the error's text to the given result file.
//   helper <setupHost> <caFile> <resultFile>
#include <fstream>
#include <sstream>

#include "core/args.h"
#include "core/constants.h"
#include "core/paths.h"
#include "update/self_update.h"

int main(int argc, char** argv) {
  using namespace quastel;
  std::vector<std::string> args = processArguments(argc, argv);
  if (args.size() != 4) return 2;
  std::ifstream ca(fromUtf8(args[2]), std::ios::binary);
  std::ostringstream pem;
  pem << ca.rdbuf();
  auto http = HttpClient::create({pem.str()});
  std::string outcome;
  if (!http) {
    outcome = "client: " + http.error().message();
  } else {
    SetupServer server{args[1], *http};
    Status st = maybeSelfUpdate(server, clientLane, clientExecutable);
    outcome = st ? "ok" : st.error().message();
  }
  fs::path result = fromUtf8(args[3]), tmp = result;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << outcome;
  }
  std::error_code ec;
  fs::rename(tmp, result, ec);
  return 0;
}
