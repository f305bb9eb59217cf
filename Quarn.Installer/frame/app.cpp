/*
 * Prepares the application state shared by all windows, then builds a window on request from the
 * stored page factories and the routing table.
 */
#include "Quarn.Installer/frame/app.hpp"

#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/app_window.hpp"
#include "Quarn.Installer/frame/element_transform.hpp"
#include "Quarn.Installer/frame/mac_vibrancy.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "Quarn.Installer/resources/app_resources.hpp"

namespace Quarn {

App::App(QQmlEngine& engine, PageTypes pages) : engine_(engine), pages_(std::move(pages)) {
  AppResources::InitializeComponent(*this);
  SetUserAppTheme(Ui::AppTheme::Dark);
  routing_.RegisterRoute(GlobalRoute1, pages_.Installation);
  routing_.RegisterRoute(GlobalRoute2, pages_.Error);
  RegisterFrameTypes();
}

std::unique_ptr<QQuickWindow> App::CreateWindow() {
  // Created without an owner; MakeAppWindow parents it to the window's content item, so it is
  // destroyed with the window.
  auto* shell = new AppShell(engine_, routing_, pages_.Splash, pages_.Setup);
  auto window = MakeAppWindow(shell);
  // The hook must be set before the caller shows the window, which this method leaves to it.
  MacVibrancy::HookShow(*window);
  shell->Navigation()->ShowFirst();
  return window;
}

}  // namespace Quarn
