// The bootstrapper's entry.
#include <cstdlib>

#include "core/args.h"
#include "core/log.h"
#include "launch/launch_options.h"

using namespace quastel;

int main(int argc, char** argv) {
  ParsedLaunchOptions parsed = parseLaunchOptions(processArguments(argc, argv));
  if (parsed.error) log::printf("Argument parsing error: %v\n", *parsed.error);
  const LaunchOptions& o = parsed.options;
  // The ticket is the user's credential for the game: never written out.
  log::printf("Launch options: mode=%s script=%s ticket=%s year=%s\n", o.LaunchMode, o.Script,
              o.AuthTicket.empty() ? "(none)" : "(given)", o.ClientYear);
  std::fflush(stdout);
  std::_Exit(0);
}
