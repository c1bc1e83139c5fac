// The bootstrapper's entry: launch options, the run started on a task of its
// own at once, meanwhile the window in the system's light or dark variant
// with the green accent, then the event loop on this thread.
// The process always ends with status 0 and never waits for background
// tasks: whatever they are doing ends with the process.
#include <cstdio>
#include <cstdlib>

#include <memory>
#include <optional>
#include <future>
#include <thread>

#include "app/no_window.h"
#include "app/program_stages.h"
#include "app/window_view.h"
#include "core/args.h"
#include "core/constants.h"
#include "core/dll_search.h"
#include "core/held_files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process_end.h"
#include "core/heap_arenas.h"
#include "core/time_zone.h"
#include "launch/launch_options.h"
#include "net/http_client.h"
#include "net/setup_server.h"
#include "run/deferred_view.h"
#include "run/installer_run.h"
#include "theme/theme.h"
#include "ui/app.h"
#include "ui/green_theme.h"
#include "ui/installer_window.h"
#include "ui/progress_bar.h"

#ifdef QUASTEL_UI_TRACE
#include "install/delta_moves.h"
#ifdef _WIN32
#include <windows.h>
#endif
#endif

using namespace quastel;

namespace {

[[noreturn]] void endProcess() {
  // A download cut short by Cancel or the closed window leaves nothing.
  heldfiles::removeAll();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything loads a DLL by name (see core/dll_search.h).
  restrictDllSearch();
  lookUpTimeZoneOnce();
  limitHeapArenas();
  ParsedLaunchOptions parsed = parseLaunchOptions(processArguments(argc, argv));
  const LaunchOptions& o = parsed.options;
  // The ticket is the user's credential for the game: from here on it is in
  // the options only, not in what other users can read of the arguments.
  eraseFromArguments(argc, argv, o.AuthTicket);
  // The log file of this run, in the app directory (the run's own stage
  // finds the folder made; a folder that cannot be made fails there).
  std::optional<fs::path> logPath;
  if (Result<fs::path> dir = getAppDir(); dir) {
    if (Result<fs::path> path = log::openFile(*dir / "Logs"); path) logPath = *path;
  }
#ifdef QUASTEL_UI_TRACE
  // The reliability tests' kill points in a delta update's renames.
  deltamoves::testing::stepHookFromEnvironment();
#endif
  // The ticket is the user's credential for the game: never written out.
  log::filef("Quastel bootstrapper %s, launch options: mode=%s script=%s ticket=%s year=%s\n",
             bootstrapperVersion, o.LaunchMode, o.Script,
             o.AuthTicket.empty() ? "(none)" : "(given)", o.ClientYear);
  if (parsed.error) log::printf("Argument parsing error: %v\n", *parsed.error);

  // The one HTTP client of the process, shared by every stage. Everything
  // the run task uses lives until the process ends.
  auto* server = new SetupServer{std::string(defaultSetupHost()), nullptr,
                                 std::string(defaultUpdateKey())};
  auto* stages = new RunStages(programStages(*server));
  // The window is made while the run starts: what the run shows before the
  // window is there waits in `early` and is shown once it is.
  auto* early = new DeferredView;
  std::unique_ptr<ui::Application> app;
  // Called only once the window has failed, so after `app` is made.
  auto* windowless = new WindowlessEnd([&app] { app->quit(); });
  std::thread([options = o, server, early, stages, windowless] {
    Result<std::shared_ptr<HttpClient>> http =
        HttpClient::create(HttpClientOptions{std::string(defaultSetupCaPem())});
    if (http) {
      server->http = *http;
    } else {
      // Nothing can reach the setup server; the run says so where it would
      // have said what the server answered.
      Error e = http.error();
      stages->selfUpdate = [e] { return Status(e); };
      stages->installClient = [e](const fs::path&, const ProgressCallback&) {
        return Result<std::string>(e);
      };
      stages->launchClient = [e](const fs::path&, const StatusCallback&, const LaunchOptions&) {
        return Status(e);
      };
    }
    runInstallerLogic(options, *early, *stages);
    windowless->runEnded();
    waitForTheProcessEnd();
  }).detach();

  // The system's light or dark setting is asked for (gsettings on Linux takes
  // tens of milliseconds) while the toolkit starts.
  std::future<ThemeVariant> detectedTheme = std::async(std::launch::async, themecode::DetectSystemTheme);
#if defined(QUASTEL_UI_TRACE) && defined(_WIN32)
  // The end-to-end build's way to a window system that fails to start:
  // with QUASTEL_E2E_NO_WINDOW set, the window class GLFW registers is
  // taken first, so its start fails as it would on a broken desktop.
  if (const char* fail = std::getenv("QUASTEL_E2E_NO_WINDOW"); fail && *fail) {
    WNDCLASSEXW taken{};
    taken.cbSize = sizeof taken;
    taken.lpfnWndProc = DefWindowProcW;
    taken.hInstance = GetModuleHandleW(nullptr);
    taken.lpszClassName = L"GLFW30";
    RegisterClassExW(&taken);
  }
#endif
  app = ui::Application::create();
  ui::Application& a = *app;
  ThemeVariant variant = detectedTheme.get();
  a.setVariant(variant);
  a.setTheme(std::make_shared<greenTheme>(ui::builtinTheme(variant)));

  InstallerWindow window = buildInstallerWindow(a);
  window.window->onShown(
      [](const std::string& renderer) { log::filef("Window shown: %s\n", renderer); });
  bool play = o.LaunchMode == "play";
  window.window->onNoWindow([windowless, logPath, play](const Error& why) {
    log::filef("The window could not open: %v; the run goes on without it\n", why);
    std::string message = sformat("The Quastel Installer window could not open: %v\n\n%s", why,
                                  play ? "Quastel installs and starts the game without it."
                                       : "Quastel installs without it.");
    if (logPath) message += sformat(" The log file has the details:\n%s", toUtf8(*logPath));
    windowless->windowFailed(message);
  });
  // Lives until the process ends, like the window.
  early->attach(*new WindowView(window));

  window.window->showAndRun();
  endProcess();
}
