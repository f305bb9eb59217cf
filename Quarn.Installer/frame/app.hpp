#pragma once
// The application object: its resources and dark theme, the two global
// routes, and the window. UI thread only; lives for the whole process.
//
// The page types plug in here: the pages register nothing themselves. The
// splash page is the shell's first content (shown when the window opens), the
// welcome page its second; the installation and error pages are the two
// global routes.

#include <QQuickWindow>
#include <memory>

#include "Quarn.Installer/frame/navigator.hpp"
#include "Quarn.Installer/resources/application.hpp"

class QQmlEngine;

namespace Quarn {

struct PageTypes {
  PageFactory Splash;
  PageFactory Setup;
  PageFactory Installation;
  PageFactory Error;
};

class App final : public Ui::Application {
 public:
  // Resources first, then the dark theme whatever the system's, then the
  // global routes GlobalRoute1 (installation) and GlobalRoute2 (error).
  App(QQmlEngine& engine, PageTypes pages);

  // A new window of the fixed size holding a new shell that shows the splash
  // page; the translucent backdrop installs when it is first shown.
  std::unique_ptr<QQuickWindow> CreateWindow();

  const Routing& Routes() const { return routing_; }

 private:
  QQmlEngine& engine_;
  PageTypes pages_;
  Routing routing_;
};

}  // namespace Quarn
