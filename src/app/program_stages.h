// The installer run's stages bound to the real setup server, the real
// executable and the user's folders.
#pragma once

#include "net/setup_server.h"
#include "run/installer_run.h"

namespace quastel {

// `server` is shared by every stage and lives for the whole process.
RunStages programStages(const SetupServer& server);

}  // namespace quastel
