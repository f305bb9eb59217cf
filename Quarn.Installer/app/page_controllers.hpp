#pragma once
// The QML face of the page models: one object per page, made by the page's
// QML file (module Quarn.Pages 1.0), that exposes the model's texts and
// values as notifying properties and forwards the page's actions to it. The
// logic stays in the models; these objects only connect them to the window,
// the navigator, the error hand-off and the process's end.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

#include "Quarn.Installer/pages/error_page_model.hpp"
#include "Quarn.Installer/pages/installation_page_model.hpp"
#include "Quarn.Installer/pages/welcome_page_model.hpp"

namespace Quarn {

// What the pages do beyond showing themselves. Production: navigate the
// current shell, run the installation flow on a thread of its own. Screenshot
// runs turn the hand-offs off to hold a page at a chosen moment.
struct PageHooks {
  // Whether the splash page routes on as soon as it is shown.
  static inline bool SplashRoutes = true;
  // Whether the installation page starts its flow when shown.
  static inline bool InstallationRuns = true;
  // The welcome page's resolve when the session is empty; empty: the real
  // one. Tests put a host in its place that answers when they say.
  static inline std::function<std::shared_ptr<Tolvar::TolvarBootstrapper>()> WelcomeResolve;
};

class SplashController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString appTitle READ AppTitle CONSTANT)

 public:
  using QObject::QObject;
  QString AppTitle() const;
  // Routes on from the start-up outcome once the UI thread is free again.
  Q_INVOKABLE void start();
};

class WelcomeController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString appTitle READ AppTitle CONSTANT)
  Q_PROPERTY(QString versionText READ VersionText CONSTANT)
  Q_PROPERTY(QString productText READ ProductText CONSTANT)
  Q_PROPERTY(QString introText READ IntroText CONSTANT)
  Q_PROPERTY(QString bullet1Text READ Bullet1Text CONSTANT)
  Q_PROPERTY(QString bullet2Text READ Bullet2Text CONSTANT)
  Q_PROPERTY(QString footerText READ FooterText CONSTANT)
  Q_PROPERTY(QString footerLinkText READ FooterLinkText CONSTANT)
  Q_PROPERTY(QString installButtonText READ InstallButtonText CONSTANT)
  Q_PROPERTY(QString infoTitle READ InfoTitle CONSTANT)
  Q_PROPERTY(QString infoMessage READ InfoMessage CONSTANT)
  Q_PROPERTY(QString infoDismiss READ InfoDismiss CONSTANT)
  // The elements the Install action animates, set by the page.
  Q_PROPERTY(QQuickItem* installButton MEMBER install_button_)
  Q_PROPERTY(QQuickItem* logoBadge MEMBER logo_badge_)

 public:
  explicit WelcomeController(QObject* parent = nullptr);
  QString AppTitle() const;
  QString VersionText() const;
  QString ProductText() const;
  QString IntroText() const;
  QString Bullet1Text() const;
  QString Bullet2Text() const;
  QString FooterText() const;
  QString FooterLinkText() const;
  QString InstallButtonText() const;
  QString InfoTitle() const;
  QString InfoMessage() const;
  QString InfoDismiss() const;

  Q_INVOKABLE void install();

 private:
  QPointer<QQuickItem> install_button_;
  QPointer<QQuickItem> logo_badge_;
  WelcomePageModel model_;
};

class InstallationController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString installingTitleText READ InstallingTitleText NOTIFY changed)
  Q_PROPERTY(QString phaseText READ PhaseText NOTIFY changed)
  Q_PROPERTY(QString downloadedBytes READ DownloadedBytes NOTIFY changed)
  Q_PROPERTY(bool hasVisibleDownloadBytes READ HasVisibleDownloadBytes NOTIFY changed)
  Q_PROPERTY(QString speedText READ SpeedText NOTIFY changed)
  Q_PROPERTY(double totalProgress READ TotalProgress NOTIFY changed)
  Q_PROPERTY(QString progressPercentText READ ProgressPercentText NOTIFY changed)

 public:
  explicit InstallationController(QObject* parent = nullptr);

  QString InstallingTitleText() const;
  QString PhaseText() const;
  QString DownloadedBytes() const;
  bool HasVisibleDownloadBytes() const;
  QString SpeedText() const;
  double TotalProgress() const;
  QString ProgressPercentText() const;

  InstallationPageModel& Model() { return model_; }

  // Starts the installation flow on its own thread (once).
  Q_INVOKABLE void start();

 signals:
  void changed();
  // Every TotalProgress write, the same value included: the page moves its
  // fill to it.
  void fillDriven(double progress);

 private:
  InstallationPageModel model_;
  bool started_ = false;
};

class ErrorController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString errorMessage READ ErrorMessage WRITE SetErrorMessage NOTIFY changed)
  Q_PROPERTY(QString fullErrorMessage READ FullErrorMessage WRITE SetFullErrorMessage NOTIFY changed)
  Q_PROPERTY(QString copyDetailsButtonText READ CopyDetailsButtonText NOTIFY changed)
  Q_PROPERTY(QString iconGlyph READ IconGlyph CONSTANT)
  Q_PROPERTY(QString titleText READ TitleText CONSTANT)
  Q_PROPERTY(QString subtitleText READ SubtitleText CONSTANT)
  Q_PROPERTY(QString closeButtonText READ CloseButtonText CONSTANT)
  // The copy control, pressed on each copy; set by the page.
  Q_PROPERTY(QQuickItem* copyButton MEMBER copy_button_)

 public:
  explicit ErrorController(QObject* parent = nullptr);

  QString ErrorMessage() const;
  QString FullErrorMessage() const;
  QString CopyDetailsButtonText() const;
  void SetErrorMessage(const QString& value);
  void SetFullErrorMessage(const QString& value);
  QString IconGlyph() const;
  QString TitleText() const;
  QString SubtitleText() const;
  QString CloseButtonText() const;

  Q_INVOKABLE void copyDetails();
  Q_INVOKABLE void close();

 signals:
  void changed();

 private:
  QPointer<QQuickItem> copy_button_;
  ErrorPageModel model_;
};

// What the pages' own labels, badges and direct colours use: the two font
// families, the badge's image and a colour from bytes, as the page layouts give them (red, green, blue and
// an alpha of n/255). Singleton `PageStyle`; the application's colours and
// brushes and the styled values come from the singleton `Look` instead.
class PageStyle : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString pageFontFamily READ PageFontFamily CONSTANT)
  Q_PROPERTY(QString detailFontFamily READ DetailFontFamily CONSTANT)
  Q_PROPERTY(QUrl logoImage READ LogoImage CONSTANT)

 public:
  using QObject::QObject;
  QString PageFontFamily() const;
  QString DetailFontFamily() const;
  // LogoImageFile among the installer's resources.
  QUrl LogoImage() const;
  Q_INVOKABLE QColor rgb(int red, int green, int blue, int alpha = 255) const;
};

// Registers the four controllers, Motion and PageStyle as QML module
// Quarn.Pages 1.0.
void RegisterPageTypes();

}  // namespace Quarn
