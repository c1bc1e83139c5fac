/*
 * Assembles the installer's window and carries the run's updates to it. buildInstallerWindow
 * creates the widgets, wires Cancel and Escape to quit, and returns the handles in one struct. The
 * post functions copy the shared pointers they need into the posted action, so the widgets live
 * until it has run, even if the caller's struct is gone. The application is held by plain pointer
 * and must outlive them all.
 */
#include "ui/installer_window.h"

#include "ui/embedded.h"

namespace quastel {

Poster InstallerWindow::poster() const {
  // Captures the application pointer rather than this, so the Poster stays usable after this
  // InstallerWindow is destroyed.
  return [a = app](std::function<void()> f) { a->post(std::move(f)); };
}

InstallerWindow buildInstallerWindow(ui::Application& app) {
  InstallerWindow w;
  w.app = &app;
  w.window = app.newWindow("Quastel Installer");

  auto logo = ui::newImageFromResource({"logo.png", ui::embeddedLogo()});
  logo->setFillMode(ui::FillMode::contain);
  logo->setMinSize({96, 96});

  w.status = ui::newLabel("Preparing to install...");
  w.status->setAlignment(ui::Alignment::center);
  // As wide as the box: a long failure text wraps onto further lines.
  w.status->setWrapWidth(windowWidth - 4 * app.themeSize("padding"));

  CustomLoader loader = createCustomLoader(app.theme(), app.variant());
  w.progressBar = loader.bar;
  w.track = loader.track;
  w.fill = loader.fill;

  // The button and Escape actions run after this function has returned, so they capture the
  // pointer by value, not a reference to a local.
  ui::Application* a = &app;
  w.button = ui::newButton("Cancel", [a] { a->quit(); });

  // Holds free the room the bar's rectangles draw down into.
  auto gap = ui::newRectangle({0, 0, 0, 0});
  gap->setMinSize({0, 12});

  w.window->setContent(ui::newVBox({ui::newSpacer(), ui::newCenter({logo}), w.status,
                                    w.progressBar, gap, ui::newCenter({w.button}),
                                    ui::newSpacer()}));
  // The keyboard's one place is the button; Escape cancels while it is Cancel.
  w.window->setFocus(w.button);
  w.window->setEscapeAction([a] { a->quit(); });
  // The progress bar is given twice: the container is asked whether the bar is visible, the track
  // for its place on the screen.
  w.window->setAccessibleParts({w.status, w.progressBar, w.track, w.button});
  w.window->setIcon({"logo.png", ui::embeddedLogo()});
  w.window->resize({windowWidth, windowHeight});
  w.window->setFixedSize(true);
  w.window->centerOnScreen();
  // The same width as the status text's wrap, worked out once; the window's fixed size lets
  // postProgress go on using it.
  w.barWidth = windowWidth - 4 * app.themeSize("padding");
  return w;
}

void postStatus(const InstallerWindow& w, std::string text) {
  w.app->post([status = w.status, text = std::move(text)] { status->setText(text); });
}

void postProgress(const InstallerWindow& w, std::string text, float fraction) {
  // Text and bar change in one posted action, so no other posted update can come between them.
  w.app->post([w, text = std::move(text), fraction] {
    drawProgress(*w.status, text, *w.track, w.barWidth, *w.fill, fraction);
  });
}

void postClose(const InstallerWindow& w) {
  w.app->post([win = w.window] { win->close(); });
}

void postReady(const InstallerWindow& w) {
  w.app->post([w] {
    w.status->setText("Quastel is ready!");
    w.progressBar->hide();
    w.button->setText("Finish");
    w.button->refresh();
    // Replaces the quit action set at build time, so a tap now closes the window instead of
    // quitting the application directly.
    w.button->setOnTapped([win = w.window] { win->close(); });
    w.button->refresh();
    w.window->setEscapeAction(nullptr);
    w.window->setProgress({});
  });
}

void postProgressState(const InstallerWindow& w, ui::ProgressState state) {
  w.app->post([win = w.window, state] { win->setProgress(state); });
}

}  // namespace quastel
