// The bootstrapper's entry: launch options, the window in the system's light
// or dark variant with the green accent, then the event loop on this thread.
// The process always ends with status 0 and never waits for background
// tasks: whatever they are doing ends with the process.
#include <cstdio>
#include <cstdlib>

#include <memory>
#include <optional>
#include <thread>

#include "app/program_stages.h"
#include "app/window_view.h"
#include "core/args.h"
#include "core/log.h"
#include "core/paths.h"
#include "launch/launch_options.h"
#include "net/http_client.h"
#include "net/setup_server.h"
#include "run/installer_run.h"
#include "theme/theme.h"
#include "ui/app.h"
#include "ui/green_theme.h"
#include "ui/installer_window.h"
#include "ui/progress_bar.h"

using namespace quastel;

namespace {

[[noreturn]] void endProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  ParsedLaunchOptions parsed = parseLaunchOptions(processArguments(argc, argv));
  if (parsed.error) log::printf("Argument parsing error: %v\n", *parsed.error);
  const LaunchOptions& o = parsed.options;
  // The ticket is the user's credential for the game: never written out.
  log::printf("Launch options: mode=%s script=%s ticket=%s year=%s\n", o.LaunchMode, o.Script,
              o.AuthTicket.empty() ? "(none)" : "(given)", o.ClientYear);

  std::unique_ptr<ui::Application> app = ui::Application::create();
  ui::Application& a = *app;
  unsigned variant = themecode::DetectSystemTheme();
  ui::ThemeVariant fixed = variant == themecode::variantLight ? ui::variantLight : ui::variantDark;
  a.setVariant(fixed);
  a.setTheme(std::make_shared<greenTheme>(ui::builtinTheme(fixed)));

  InstallerWindow window = buildInstallerWindow(a);

  // The one HTTP client of the process, made once here and shared by every
  // stage. Everything the run task uses lives until the process ends.
  auto* server = new SetupServer{std::string(defaultSetupHost()), nullptr};
  Result<std::shared_ptr<HttpClient>> http =
      HttpClient::create(HttpClientOptions{std::string(defaultSetupCaPem())});
  std::optional<Error> httpError;
  if (http) {
    server->http = *http;
  } else {
    httpError = http.error();
  }
  auto* view = new WindowView(window);
  auto* stages = new RunStages(programStages(*server));
  if (httpError) {
    // Nothing can reach the setup server; the run says so where it would
    // have said what the server answered.
    Error e = *httpError;
    stages->selfUpdate = [e] { return Status(e); };
    stages->installClient = [e](const fs::path&, const ProgressCallback&) { return Status(e); };
    stages->launchClient = [e](const fs::path&, const StatusCallback&, const LaunchOptions&) {
      return Status(e);
    };
  }
  std::thread([options = o, view, stages] { runInstallerLogic(options, *view, *stages); }).detach();

  window.window->showAndRun();
  endProcess();
}
