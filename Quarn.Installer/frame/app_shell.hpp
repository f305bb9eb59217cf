#pragma once
// The navigation shell: the one item that fills the window and hosts the
// pages. It has no navigation bar, tab bar or flyout (pages navigate only
// through the navigator), and its background is transparent so the window's
// translucent backdrop shows through the transparent pages. It is laid out at
// the window's size, which the window keeps at 600 × 300.

#include <QColor>
#include <QFuture>
#include <QQuickItem>
#include <QVariantMap>
#include <string_view>

#include "Quarn.Installer/frame/navigator.hpp"

class QQmlEngine;

namespace Quarn {

class AppShell final : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QString title READ Title CONSTANT)
  Q_PROPERTY(QColor backgroundColor READ BackgroundColor CONSTANT)
  Q_PROPERTY(Quarn::Navigator* navigator READ Navigation CONSTANT)

 public:
  // The first content is the page shown when the window opens.
  AppShell(QQmlEngine& engine, const Routing& routing, PageFactory first_content, PageFactory second_content);
  ~AppShell() override;

  // The most recently made shell that still exists; null when none. UI thread.
  static AppShell* Current();

  Navigator* Navigation() { return navigator_; }
  // Navigation of this shell; see Navigator::GoTo.
  QFuture<void> GoTo(std::string_view location, const QVariantMap& parameters = {}, bool animated = true);

  QString Title() const;
  QColor BackgroundColor() const { return Qt::transparent; }

 private:
  Navigator* navigator_;
};

}  // namespace Quarn
