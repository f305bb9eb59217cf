#pragma once
// The translucent window. The desktop-blurring effect view of the original
// platform does not exist on Linux; its stand-in keeps the same contract:
// Install runs on every activation of the application and when the window is
// first shown (a window under a bare X server never becomes active), does its
// work once, and returns quietly, to try again next time, while there is no
// window. The work: the window's own background becomes transparent where the
// platform gave the window an alpha channel (else the backdrop's colour made
// opaque), and a translucent backdrop item is placed below all content,
// filling the window. Blurring what lies behind is left to the compositor; X11
// has no common protocol for it. UI thread only.

#include <QColor>
#include <QString>
#include <functional>

class QGuiApplication;
class QQuickItem;
class QQuickWindow;
class QWindow;

namespace Quarn {

class TranslucentBackdrop {
 public:
  using WindowFinder = std::function<QQuickWindow*()>;

  // The backdrop: the dark surface at alpha 242/255.
  static QColor BackdropColor();
  // The backdrop item's object name, to find it below the content.
  static QString BackdropName();
  // The first Qt Quick window of the application, in creation order.
  static QQuickWindow* FirstApplicationWindow();

  explicit TranslucentBackdrop(WindowFinder finder = FirstApplicationWindow);

  void Install();
  bool Installed() const { return installed_; }

 private:
  WindowFinder finder_;
  bool installed_ = false;
};

// The process-wide stand-in.
class MacVibrancy {
 public:
  static void Install();
  static bool Installed();
  // Runs Install whenever the application becomes active.
  static void HookActivation(QGuiApplication& application);
  // Runs Install when `window` is shown (its first show is the one that counts).
  static void HookShow(QWindow& window);
};

}  // namespace Quarn
