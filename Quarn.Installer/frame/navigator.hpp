#pragma once
// The shell's navigation: shell contents and global routes map a route name to
// a page factory; GoTo shows the page of a navigation string ("//" + route
// name) with its parameters. There is no back stack and no way back: a page
// that is left stays alive but hidden and disabled until the shell ends (so
// work a page still has in flight finds its objects), and nothing returns to
// it.
//
// A shell content's page is made once, on first navigation, and shown again on
// later navigations to it; a global route makes a new page every time.
// Parameters are applied to the page before it appears, each to the page
// property of the same name (keys the page has no property for are ignored).
// Then the page's `appearing()` signal, when it has one, is emitted.

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QVector>
#include <functional>
#include <string_view>

class QQmlEngine;

namespace Quarn {

// Makes a new page; the navigator takes ownership.
using PageFactory = std::function<QQuickItem*(QQmlEngine& engine)>;

// A page from a QML component (file or resource); failures to build it raise
// the invalid-operation error with Qt's messages.
PageFactory QmlPage(QUrl url);
// A page from a C++ item type with a default constructor.
template <class T>
PageFactory ItemPage() {
  return [](QQmlEngine&) -> QQuickItem* { return new T(); };
}

// A shell content as the shell lists it: its route and its title.
struct ShellContentInfo {
  QString Route;
  QString Title;
  bool operator==(const ShellContentInfo&) const = default;
};

// The global routes (name to page factory), registered by the application.
class Routing {
 public:
  void RegisterRoute(std::string_view route, PageFactory factory);
  const PageFactory* Find(const QString& route) const;

 private:
  QVector<QPair<QString, PageFactory>> routes_;
};

class Navigator final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* currentPage READ CurrentPage NOTIFY currentPageChanged)
  Q_PROPERTY(QString currentRoute READ CurrentRoute NOTIFY currentPageChanged)

 public:
  // Page transition of an animated navigation: the new page fades in.
  static constexpr std::uint32_t TransitionMs = 180;

  Navigator(QQmlEngine& engine, const Routing& routing, QQuickItem* host);

  void AddShellContent(std::string_view route, std::string_view title, PageFactory factory);
  // The shell contents in the order they were added.
  QVector<ShellContentInfo> ShellContents() const;
  // Shows the first shell content; called once the shell is in its window.
  void ShowFirst();

  // Shows the page of `location`. Raises the argument error for a location
  // that names no route (nothing changes then). The operation completes when
  // the page is shown (after the transition when animated). UI thread only.
  QFuture<void> GoTo(std::string_view location, const QVariantMap& parameters, bool animated);

  QQuickItem* CurrentPage() const { return current_; }
  QString CurrentRoute() const { return current_route_; }

 signals:
  void currentPageChanged();

 private:
  QQuickItem* PageFor(const QString& route);
  QFuture<void> Show(QQuickItem* page, const QString& route, const QVariantMap& parameters, bool animated);

  QQmlEngine& engine_;
  const Routing& routing_;
  QPointer<QQuickItem> host_;
  struct Content {
    QString Route;
    QString Title;
    PageFactory Factory;
    QPointer<QQuickItem> Page;
  };
  QVector<Content> contents_;
  QPointer<QQuickItem> current_;
  QString current_route_;
};

}  // namespace Quarn
