// The bootstrapper's entry: launch options, the window in the system's light
// or dark variant with the green accent, then the event loop on this thread.
// The process always ends with status 0 and never waits for background
// tasks: whatever they are doing ends with the process.
#include <cstdio>
#include <cstdlib>

#include "core/args.h"
#include "core/log.h"
#include "launch/launch_options.h"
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

  Result<std::unique_ptr<ui::Application>> app = ui::Application::create();
  if (!app) {
    log::printf("%v\n", app.error());
    endProcess();
  }
  ui::Application& a = **app;
  unsigned variant = themecode::DetectSystemTheme();
  ui::ThemeVariant fixed = variant == themecode::variantLight ? ui::variantLight : ui::variantDark;
  a.setVariant(fixed);
  a.setTheme(std::make_shared<greenTheme>(ui::builtinTheme(fixed)));

  InstallerWindow window = buildInstallerWindow(a);

  // Until the installer run drives the window, the bar shows that work is
  // under way.
  AnimationControl animation(window.poster(), window.track, window.fill, window.barWidth);
  animation.start();

  window.window->showAndRun();
  endProcess();
}
