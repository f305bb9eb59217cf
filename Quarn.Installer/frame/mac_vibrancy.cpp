#include "Quarn.Installer/frame/mac_vibrancy.hpp"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <limits>

#include "Quarn.Installer/frame/shadow_box.hpp"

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
  installed_ = true;

  const bool has_alpha = window->format().alphaBufferSize() > 0;
  QColor backdrop = BackdropColor();
  if (has_alpha) {
    window->setColor(Qt::transparent);
  } else {
    QColor opaque = backdrop;
    opaque.setAlpha(255);
    window->setColor(opaque);
  }

  auto* item = new ShadowBox(content);
  item->setObjectName(BackdropName());
  item->setProperty("color", backdrop);
  item->setZ(std::numeric_limits<qreal>::lowest());
  item->setSize(content->size());
  // Width and height follow the window, as the effect view's did.
  QObject::connect(content, &QQuickItem::widthChanged, item, [item, content] { item->setWidth(content->width()); });
  QObject::connect(content, &QQuickItem::heightChanged, item,
                   [item, content] { item->setHeight(content->height()); });
}

namespace {

TranslucentBackdrop& Process() {
  static TranslucentBackdrop backdrop;
  return backdrop;
}

}  // namespace

void MacVibrancy::Install() { Process().Install(); }

bool MacVibrancy::Installed() { return Process().Installed(); }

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
