#pragma once
// The translucent window. On macOS an effect view that blurs the desktop is
// inserted below the window's content (MacVibrancyRoutine, below). That view
// does not exist on Linux; the backdrop stands in for it with the same contract:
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

#include "Quarn.Installer/frame/objc_message_table.hpp"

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

// The macOS routine: the UIKit window and its root view made transparent on
// every call until done, then AppKit's window reached by name and an
// under-window visual-effect view inserted below everything in its content
// view, once. Any missing AppKit object ends the call quietly with nothing
// changed in AppKit, so the next activation tries again. UI thread only.
class MacVibrancyRoutine {
 public:
  // Autoresizing mask: width and height follow the superview.
  static constexpr std::uint64_t AutoresizeWidthAndHeight = 18;
  // The under-window background material, blending with what lies behind the
  // window, always active.
  static constexpr std::int64_t UnderWindowMaterial = 21;
  static constexpr std::int64_t BehindWindowBlending = 0;
  static constexpr std::int64_t AlwaysActive = 1;
  // Below all other subviews.
  static constexpr std::int64_t OrderedBelow = -1;

  // The runtime must outlive the routine.
  explicit MacVibrancyRoutine(Objc::Runtime& runtime) : runtime_(runtime) {}

  void Install();
  bool Installed() const { return installed_; }

 private:
  Objc::Handle C(std::string_view name) { return runtime_.Class(name); }
  Objc::Handle S(std::string_view name) { return runtime_.Selector(name); }
  void ClearUiKitWindow();

  Objc::Runtime& runtime_;
  bool installed_ = false;
};

// The process-wide translucency: the macOS routine when the engine's platform
// switch selects the macOS branches (over the process's message table, our
// stand-in for the runtime on this platform), the backdrop otherwise.
class MacVibrancy {
 public:
  static void Install();
  static bool Installed();
  // The message table the macOS routine of this process talks to.
  static ObjcMessageTable& ProcessMessageTable();
  // Runs Install whenever the application becomes active.
  static void HookActivation(QGuiApplication& application);
  // Runs Install when `window` is shown (its first show is the one that counts).
  static void HookShow(QWindow& window);
};

}  // namespace Quarn
