/*
 * Gives the application's window its translucent look by one of two routes: an item laid under the
 * content of a Qt Quick window, or a series of messages sent through an Objective-C runtime
 * interface. The static entry points choose the route from the platform switch and pass the call
 * to one object per process, whose flag turns later calls into no-ops. The two hooks only call
 * Install again on an event, so an attempt that finds no window is simply repeated at the next
 * one.
 */
#include "Quarn.Installer/frame/mac_vibrancy.hpp"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <limits>

#include "Quarn.Installer/frame/shadow_box.hpp"
#include "engine/update/platform_switch.hpp"

namespace Quarn {

QColor TranslucentBackdrop::BackdropColor() { return QColor(28, 28, 30, 242); }

QString TranslucentBackdrop::BackdropName() { return QStringLiteral("quarn-translucent-backdrop"); }

QQuickWindow* TranslucentBackdrop::FirstApplicationWindow() {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (auto* quick = qobject_cast<QQuickWindow*>(window)) return quick;
  }
  return nullptr;
}

TranslucentBackdrop::TranslucentBackdrop(WindowFinder finder) : finder_(std::move(finder)) {}

void TranslucentBackdrop::Install() {
  if (installed_) return;
  QQuickWindow* window = finder_ ? finder_() : nullptr;
  if (!window) return;
  QQuickItem* content = window->contentItem();
  if (!content) return;
  // Set only once the window and its content item are both there, so the returns above leave the
  // next call free to try again.
  installed_ = true;

  const bool has_alpha = window->format().alphaBufferSize() > 0;
  QColor backdrop = BackdropColor();
  if (has_alpha) {
    window->setColor(Qt::transparent);
  } else {
    // The item's colour at 242/255 blended over the same colour at full alpha gives that colour
    // again, (28, 28, 30), so the window looks solid.
    QColor opaque = backdrop;
    opaque.setAlpha(255);
    window->setColor(opaque);
  }

  auto* item = new ShadowBox(content);
  item->setObjectName(BackdropName());
  item->setProperty("color", backdrop);
  item->setZ(std::numeric_limits<qreal>::lowest());
  // The signals connected below report later changes only, so the present size has to be set here.
  item->setSize(content->size());
  // Width and height follow the window, as the effect view's did.
  QObject::connect(content, &QQuickItem::widthChanged, item,
                   [item, content] { item->setWidth(content->width()); });
  QObject::connect(content, &QQuickItem::heightChanged, item,
                   [item, content] { item->setHeight(content->height()); });
}

void MacVibrancyRoutine::ClearUiKitWindow() {
  Objc::Handle window = 0;
  for (const auto& scene : runtime_.SceneWindows()) {
    // A scene may have no windows: for scenes {} and {a, b} the loop skips the first and takes a.
    if (!scene.empty()) {
      window = scene.front();
      break;
    }
  }
  if (window == 0) {
    const auto windows = runtime_.ApplicationWindows();
    if (!windows.empty()) window = windows.front();
  }
  if (window == 0) return;
  runtime_.MakeClear(window);
  if (const Objc::Handle root = runtime_.RootView(window)) runtime_.MakeClear(root);
}

void MacVibrancyRoutine::Install() {
  if (installed_) return;
  // Comes before the AppKit lookups, so it is repeated on each attempt, also when those lookups
  // find nothing.
  ClearUiKitWindow();

  Objc::Runtime& r = runtime_;
  const Objc::Handle app_class = C("NSApplication");
  if (app_class == 0) return;
  const Objc::Handle app = r.Msg(app_class, S("sharedApplication"));
  if (app == 0) return;
  const Objc::Handle windows = r.Msg(app, S("windows"));
  if (windows == 0) return;
  // The count comes back in the object-sized result.
  const auto count = static_cast<std::intptr_t>(r.Msg(windows, S("count")));
  if (count <= 0) return;
  const Objc::Handle window = r.MsgN(windows, S("objectAtIndex:"), 0);
  if (window == 0) return;
  const Objc::Handle content = r.Msg(window, S("contentView"));
  if (content == 0) return;
  // No return follows this point, so the sends below run as a whole and only once.
  installed_ = true;

  // Bounds, not frame: a subview's frame is measured in its superview's own coordinates.
  const Objc::Rect bounds = r.MsgRect(content, S("bounds"));
  // init may return another object than alloc did, so only the result of init is used.
  const Objc::Handle effect = r.Msg(r.Msg(C("NSVisualEffectView"), S("alloc")), S("init"));
  r.MsgVoidRect(effect, S("setFrame:"), bounds);
  r.MsgVoidU(effect, S("setAutoresizingMask:"), AutoresizeWidthAndHeight);
  r.MsgVoidN(effect, S("setMaterial:"), UnderWindowMaterial);
  r.MsgVoidN(effect, S("setBlendingMode:"), BehindWindowBlending);
  r.MsgVoidN(effect, S("setState:"), AlwaysActive);
  r.MsgAdd(content, S("addSubview:positioned:relativeTo:"), effect, OrderedBelow, 0);
  // The window's own background must not hide the effect view.
  r.MsgVoidB(window, S("setOpaque:"), false);
  r.MsgVoidB(window, S("setTitlebarAppearsTransparent:"), true);
}

namespace {

TranslucentBackdrop& Process() {
  static TranslucentBackdrop backdrop;
  return backdrop;
}

MacVibrancyRoutine& MacProcess() {
  // The routine keeps a reference to the table. The table's static is complete before the
  // routine's, so it is also destroyed after it.
  static MacVibrancyRoutine routine(MacVibrancy::ProcessMessageTable());
  return routine;
}

}  // namespace

ObjcMessageTable& MacVibrancy::ProcessMessageTable() {
  static ObjcMessageTable table;
  return table;
}

void MacVibrancy::Install() {
  if (TolvarExpress::Engine::PlatformSwitch::IsMac()) {
    MacProcess().Install();
  } else {
    Process().Install();
  }
}

bool MacVibrancy::Installed() {
  // Each route has its own flag; the answer is that of the route Install would take now.
  return TolvarExpress::Engine::PlatformSwitch::IsMac() ? MacProcess().Installed() : Process().Installed();
}

void MacVibrancy::HookActivation(QGuiApplication& application) {
  QObject::connect(&application, &QGuiApplication::applicationStateChanged, &application,
                   [](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) Install();
                   });
}

void MacVibrancy::HookShow(QWindow& window) {
  QObject::connect(&window, &QWindow::visibleChanged, &window, [](bool visible) {
    if (visible) Install();
  });
}

}  // namespace Quarn
