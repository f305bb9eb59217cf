/*
 * Builds the shell at the window's size, gives its navigator the two contents and keeps a
 * process-wide list of shells from which Current picks the newest.
 */
#include "Quarn.Installer/frame/app_shell.hpp"

#include <QPointer>
#include <QVector>

#include "Quarn.Installer/frame/routes.hpp"

namespace Quarn {

namespace {

// Shells in order of making; Current is the newest one alive.
QVector<QPointer<AppShell>>& Shells() {
  static QVector<QPointer<AppShell>> shells;
  return shells;
}

}  // namespace

AppShell::AppShell(QQmlEngine& engine, const Routing& routing, PageFactory first_content,
                   PageFactory second_content)
    : navigator_(new Navigator(engine, routing, this)) {
  setImplicitSize(WindowWidth, WindowHeight);
  setSize(QSizeF(WindowWidth, WindowHeight));
  setClip(true);
  // Order matters: the content added first is the one the shell opens on.
  navigator_->AddShellContent(ShellContent1Route, ShellContent1Title, std::move(first_content));
  navigator_->AddShellContent(ShellContent2Route, ShellContent2Title, std::move(second_content));
  Shells().append(this);
}

// The QObject base is still alive here, so the stored pointers still compare equal to this one.
AppShell::~AppShell() { Shells().removeAll(QPointer<AppShell>(this)); }

AppShell* AppShell::Current() {
  auto& shells = Shells();
  // A default QPointer is null, so this drops entries whose shell is gone before the last one is
  // taken.
  shells.removeAll(QPointer<AppShell>());
  return shells.isEmpty() ? nullptr : shells.back().data();
}

QFuture<void> AppShell::GoTo(std::string_view location, const QVariantMap& parameters, bool animated) {
  return navigator_->GoTo(location, parameters, animated);
}

QString AppShell::Title() const {
  // The length is passed because a string_view need not end in a null character.
  return QString::fromUtf8(ShellTitleText.data(), static_cast<qsizetype>(ShellTitleText.size()));
}

}  // namespace Quarn
