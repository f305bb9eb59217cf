/*
 * Turns a location string into a page on the host item and swaps it with the page shown before.
 * GoTo checks the location and asks PageFor for the page, which comes from a shell content or else
 * from the global routes; Show then attaches it, gives it its parameters, makes it current and
 * announces it. The old page is hidden last, at once or when the fade ends. Page factories and the
 * route table are kept as plain values, and pages that may vanish are held through guarded
 * pointers.
 */
#include "Quarn.Installer/frame/navigator.hpp"

#include <QMetaMethod>
#include <QPromise>
#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>

#include "Quarn.Installer/frame/animation_extensions.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {

namespace {

using TolvarExpress::Core::ArgumentException;
using TolvarExpress::Core::InvalidOperationException;

constexpr std::string_view LocationPrefix = "//";
constexpr std::string_view NavigationHandle = "navigation";

// The length is passed on because a string_view need not end in a zero byte.
QString Text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Makes the page fill the host and follow its size.
void Attach(QQuickItem* page, QQuickItem* host) {
  // The visual parent makes the page show inside the host; the QObject parent makes the host
  // delete it. Either alone would leave the other undone.
  page->setParentItem(host);
  page->setParent(host);
  page->setPosition(QPointF(0, 0));
  page->setSize(host->size());
  QObject::connect(host, &QQuickItem::widthChanged, page, [page, host] { page->setWidth(host->width()); });
  QObject::connect(host, &QQuickItem::heightChanged, page, [page, host] { page->setHeight(host->height()); });
}

void ApplyParameters(QQuickItem* page, const QVariantMap& parameters) {
  const QMetaObject* meta = page->metaObject();
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    const QByteArray name = it.key().toUtf8();
    // setProperty with an unknown name would add a dynamic property to the page, so the name is
    // looked up first.
    if (meta->indexOfProperty(name.constData()) >= 0) page->setProperty(name.constData(), it.value());
  }
}

void EmitAppearing(QQuickItem* page) {
  const QMetaObject* meta = page->metaObject();
  const int index = meta->indexOfSignal("appearing()");
  // The index is -1 for a page that declares no such signal, such as a plain QQuickItem. The
  // direct call runs the handlers before this returns.
  if (index >= 0) meta->method(index).invoke(page, Qt::DirectConnection);
}

QFuture<void> Done() {
  QPromise<void> promise;
  promise.start();
  // Finished before the promise goes out of scope; a promise destroyed unfinished would cancel its
  // future.
  promise.finish();
  return promise.future();
}

}  // namespace

PageFactory QmlPage(QUrl url) {
  return [url = std::move(url)](QQmlEngine& engine) -> QQuickItem* {
    QQmlComponent component(&engine, url, QQmlComponent::PreferSynchronous);
    QObject* object = component.create();
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
      // A component whose root is not an Item still yields an object, which has no owner yet.
      // After a failed build it is null, and deleting null does nothing.
      delete object;
      throw InvalidOperationException("Cannot build the page " + url.toString().toStdString() + ": " +
                                      component.errorString().toStdString());
    }
    // Keeps the QML engine's garbage collector from deleting the page.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    return item;
  };
}

void Routing::RegisterRoute(std::string_view route, PageFactory factory) {
  const QString name = Text(route);
  for (auto& entry : routes_) {
    if (entry.first == name) {
      // Registering a name again replaces its factory, so a route occurs once in the list.
      entry.second = std::move(factory);
      return;
    }
  }
  routes_.append({name, std::move(factory)});
}

const PageFactory* Routing::Find(const QString& route) const {
  for (const auto& entry : routes_) {
    // Points into the list, so it must not be kept across a later RegisterRoute.
    if (entry.first == route) return &entry.second;
  }
  return nullptr;
}

Navigator::Navigator(QQmlEngine& engine, const Routing& routing, QQuickItem* host)
    : QObject(host), engine_(engine), routing_(routing), host_(host) {}

void Navigator::AddShellContent(std::string_view route, std::string_view title, PageFactory factory) {
  contents_.append({Text(route), Text(title), std::move(factory), nullptr});
}

QVector<ShellContentInfo> Navigator::ShellContents() const {
  QVector<ShellContentInfo> contents;
  for (const Content& content : contents_) contents.append({content.Route, content.Title});
  return contents;
}

void Navigator::ShowFirst() {
  if (contents_.isEmpty()) throw InvalidOperationException("The shell has no content to show");
  Content& first = contents_.front();
  Show(PageFor(first.Route), first.Route, {}, false);
}

QQuickItem* Navigator::PageFor(const QString& route) {
  for (Content& content : contents_) {
    if (content.Route != route) continue;
    // Page is a guarded pointer: it is null before the first use, and would be again if the page
    // were deleted, and then the factory runs. Shell contents are searched first and so win over a
    // global route of the same name.
    if (!content.Page) content.Page = content.Factory(engine_);
    return content.Page;
  }
  if (const PageFactory* factory = routing_.Find(route)) return (*factory)(engine_);
  return nullptr;
}

QFuture<void> Navigator::GoTo(std::string_view location, const QVariantMap& parameters, bool animated) {
  if (!location.starts_with(LocationPrefix)) {
    throw ArgumentException("Not a navigation location: '" + std::string(location) + "'");
  }
  // "//nowhere" becomes "nowhere".
  const QString route = Text(location.substr(LocationPrefix.size()));
  QQuickItem* page = PageFor(route);
  if (!page) throw ArgumentException("No route matches '" + std::string(location) + "'");
  return Show(page, route, parameters, animated);
}

QFuture<void> Navigator::Show(QQuickItem* page, const QString& route, const QVariantMap& parameters,
                              bool animated) {
  if (!host_) throw InvalidOperationException("The shell is gone");
  // A page shown before is already attached; attaching it again would connect the size signals
  // twice.
  if (page->parentItem() != host_) Attach(page, host_);
  QPointer<QQuickItem> previous = current_;
  ApplyParameters(page, parameters);
  page->setEnabled(true);
  page->setVisible(true);
  page->setZ(1);
  if (previous && previous != page) previous->setZ(0);
  current_ = page;
  current_route_ = route;
  // Both properties share this signal, so page and route are set before it is emitted.
  emit currentPageChanged();
  EmitAppearing(page);

  auto leave = [previous, page = QPointer(page)] {
    // Showing the current page again makes both the same, and it must not hide itself.
    if (previous && previous != page) {
      previous->setVisible(false);
      previous->setEnabled(false);
    }
  };
  if (!animated) {
    AnimationExtensions::StopLoop(host_, NavigationHandle);
    page->setOpacity(1.0);
    leave();
    return Done();
  }
  // The fade runs on the host under one handle, so a navigation during the
  // transition of another completes the older one at once.
  page->setOpacity(0.0);
  // A QPromise cannot be copied; the shared pointer lets the continuation own it after Show has
  // returned.
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  auto future = promise->future();
  // The continuation takes no context object: the fade completes on the UI
  // thread, where it then runs at once, also when the shell (and this
  // navigator) ends during the fade; a context destroyed before the fade
  // completes would trip an assertion in this Qt version.
  AnimationExtensions::Commit(host_, NavigationHandle, 0.0, 1.0, TransitionMs, PageEasing(),
                              [p = QPointer(page)](double v) {
                                if (p) p->setOpacity(v);
                              })
      .then([promise, leave, p = QPointer(page)](bool) {
        // The bool is ignored: a fade cut short at, say, 0.3 must also end fully opaque. Finishing
        // comes last, so whoever waits finds the old page hidden.
        if (p) p->setOpacity(1.0);
        leave();
        promise->finish();
      });
  return future;
}

}  // namespace Quarn
