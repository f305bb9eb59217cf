/*
 * Connects the page models to the window, the navigator and the process. The page's QML calls a
 * controller's start, install, copyDetails or close, and the controller hands the action to its
 * model, whose work comes back through callbacks supplied in the constructors. Slow work runs on
 * detached threads, and PostToPage brings results back to the UI thread, where a page that has
 * gone is skipped. Exceptions from the splash, welcome and installation work go to ErrorThrow.
 * RegisterPageTypes has to run before a QML file that imports Quarn.Pages is loaded.
 */
#include "Quarn.Installer/app/page_controllers.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QtQml>
#include <thread>

#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"
#include "Quarn.Installer/app/page_motion.hpp"
#include "Quarn.Installer/app/startup_clock.hpp"
#include "Quarn.Installer/frame/animation_extensions.hpp"
#include "Quarn.Installer/frame/app_shell.hpp"
#include "Quarn.Installer/frame/error_throw.hpp"
#include "Quarn.Installer/frame/routes.hpp"
#include "Quarn.Installer/pages/page_texts.hpp"
#include "Quarn.Installer/pages/splash_page_model.hpp"
#include "Quarn.Installer/services/app_log.hpp"
#include "Quarn.Installer/services/app_prog.hpp"
#include "Quarn.Installer/services/process_launcher.hpp"
#include "Quarn.Installer/services/telemetry_state.hpp"
#include "Quarn.Installer/services/tolvar_settings.hpp"

namespace Quarn {

namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What the user reads on the error page, so a support log holds it too.
constexpr std::string_view ErrorShownLog = "The error page shows: {Message}";

// Makes a new HTTP client for each call. Both users run it as their model's Resolve action, the
// installation flow on its own thread, so it must not touch page or window objects.
std::shared_ptr<Tolvar::TolvarBootstrapper> ResolveNow() {
  return Tolvar::TolvarBootstrapper::Resolve(Tolvar::TolvarSettings::NewHttpClient(),
                                             AppLog::Logger());
}

// Navigates the current shell on the UI thread; a failure goes to the error page.
void Navigate(std::string_view route) {
  // Looked up at the moment of navigating, not stored earlier, so a late call goes to the shell
  // that is current then. Without a shell the caller gets an exception instead of a null access.
  AppShell* shell = AppShell::Current();
  if (!shell) throw std::logic_error("no shell to navigate");
  shell->GoTo(route);
}

// Runs an action on the UI thread for a page, from any thread: posted
// through the application object, which outlives every page, and dropped
// there when the page is gone by then.
std::function<void(std::function<void()>)> PostToPage(QObject* page) {
  // The weak pointer is taken here, when the callback is made, so a worker thread can hold and
  // call the callback without keeping the page alive or touching it.
  return [page = QPointer(page)](std::function<void()> action) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [page, action = std::move(action)] {
          // Tested on the UI thread, the one that also destroys pages, so the page cannot vanish
          // between this test and the action. Testing in the calling thread would leave that gap
          // open.
          if (page) action();
        },
        Qt::QueuedConnection);
  };
}

}  // namespace

QString SplashController::AppTitle() const { return Q(PageTexts::AppTitleText); }

// Passing this as the context object makes Qt drop the posted call if the controller is destroyed
// before the event loop reaches it.
void SplashController::start() {
  if (!PageHooks::SplashRoutes) return;
  // Posted, so the shell finishes attaching this page before anything moves on.
  QMetaObject::invokeMethod(
      this,
      [] {
        // Both start-up values are read when the posted call runs, not when start() was called.
        SplashPageModel::GoTo(
            ZeState::StartupError, ZeState::IsNotLaunchedFromRootFolder,
            [](SplashPageModel::Destination to) {
              // Only the Welcome destination leads to the setup route; any other goes straight to
              // the installation route.
              Navigate(to == SplashPageModel::Destination::Welcome ? SetupRoute : InstallRoute);
            },
            [](std::exception_ptr error) { ErrorThrow::Throw(std::move(error)); });
      },
      Qt::QueuedConnection);
}

// The hook WelcomeResolve is read once, here, so a test must set it before the page is created.
// RunOffUi detaches its thread, so nothing waits for the work, and its results must return through
// PostToUi. The model is declared after the two item pointers and is therefore destroyed before
// them, which keeps them valid for its callbacks.
WelcomeController::WelcomeController(QObject* parent)
    : QObject(parent),
      model_(std::string(TelemetryState::InformationalVersion),
             WelcomePageModel::Actions{
                 .PressFeedback =
                     [this](std::function<void()> pressed) {
                       // The glow is stopped before the press begins. Both elements are weak
                       // pointers set by the page, so each is tested before use.
                       if (logo_badge_) AnimationExtensions::StopLoop(logo_badge_, GlowBreatheHandle);
                       // With no button to animate, the action goes on at once; otherwise the tap
                       // would lead nowhere.
                       if (!install_button_) return pressed();
                       PageMotion::Press(install_button_, WelcomeMotion::PressScale, WelcomeMotion::PressMs,
                                         WelcomeMotion::ReleaseMs)
                           .then([self = QPointer(this), pressed = std::move(pressed)](bool) {
                             // The press takes time, and the page may go away meanwhile. The
                             // continuation ignores its bool argument, so the action goes on
                             // whichever value the animation reports.
                             if (self) pressed();
                           });
                     },
                 .BeginTelemetry = [] { TelemetryState::BeginTelemetry(); },
                 .Resolve = PageHooks::WelcomeResolve ? PageHooks::WelcomeResolve : ResolveNow,
                 .RunOffUi = [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
                 .PostToUi = PostToPage(this),
                 .NavigateToInstallation = [] { Navigate(InstallRoute); },
                 .Fail = [](std::exception_ptr error) { ErrorThrow::Throw(std::move(error)); },
             }) {}

QString WelcomeController::AppTitle() const { return Q(PageTexts::AppTitleText); }
QString WelcomeController::VersionText() const { return QString::fromStdString(model_.VersionText()); }
QString WelcomeController::ProductText() const { return Q(Tolvar::TolvarSettings::ProductFolderName); }
QString WelcomeController::IntroText() const { return Q(PageTexts::WelcomeIntroText); }
QString WelcomeController::Bullet1Text() const { return Q(PageTexts::WelcomeBullet1Text); }
QString WelcomeController::Bullet2Text() const { return Q(PageTexts::WelcomeBullet2Text); }
QString WelcomeController::FooterText() const { return Q(PageTexts::FooterText); }
QString WelcomeController::FooterLinkText() const { return Q(PageTexts::FooterLinkText); }
QString WelcomeController::InstallButtonText() const { return Q(PageTexts::InstallButtonText); }
QString WelcomeController::InfoTitle() const { return Q(PageTexts::InfoAlertTitle); }
QString WelcomeController::InfoMessage() const { return Q(PageTexts::InfoAlertMessage); }
QString WelcomeController::InfoDismiss() const { return Q(PageTexts::InfoAlertDismiss); }

void WelcomeController::install() { model_.OnInstallTapped(); }

namespace {

// Called while the controller is still under construction: its QObject base exists, so a weak
// pointer to it is valid, but its model does not yet. Callbacks may therefore be built here, but
// the page's model must not be read.
InstallationPageModel::Options InstallationOptions(InstallationController* page) {
  InstallationPageModel::Options options;
  options.PostToUi = PostToPage(page);
  // The property name is dropped: the controller's properties share one signal, so any change
  // makes QML read all of them again.
  options.PropertyChanged = [page](std::string_view) { emit page->changed(); };
  options.DriveFill = [page](double progress) { emit page->fillDriven(progress); };
  return options;
}

}  // namespace

// The start-up state is negated and read once: when IsNotLaunchedFromRootFolder is true, the model
// receives false, and a later change of the state does not reach it.
InstallationController::InstallationController(QObject* parent)
    : QObject(parent), model_(!ZeState::IsNotLaunchedFromRootFolder, InstallationOptions(this)) {}

QString InstallationController::InstallingTitleText() const {
  return QString::fromStdString(model_.InstallingTitleText());
}
QString InstallationController::PhaseText() const { return QString::fromStdString(model_.PhaseText()); }
// An absent value becomes an empty string, so QML needs HasVisibleDownloadBytes to decide on
// visibility.
QString InstallationController::DownloadedBytes() const {
  return QString::fromStdString(model_.DownloadedBytes().value_or(std::string()));
}
bool InstallationController::HasVisibleDownloadBytes() const { return model_.HasVisibleDownloadBytes(); }
QString InstallationController::SpeedText() const {
  return QString::fromStdString(model_.SpeedText().value_or(std::string()));
}
double InstallationController::TotalProgress() const { return model_.TotalProgress(); }
QString InstallationController::ProgressPercentText() const {
  return QString::fromStdString(model_.ProgressPercentText());
}

void InstallationController::start() {
  // With the hook off, started_ stays false, so a later call can still start the flow once the
  // hook is on.
  if (started_ || !PageHooks::InstallationRuns) return;
  started_ = true;
  // The page outlives the flow: the navigator keeps left pages until the shell
  // ends, and the flow ends the process itself.
  std::thread([this] {
    InstallationPageModel::FlowActions actions;
    actions.Resolve = ResolveNow;
    // Sleeps on the flow's own thread, so the window keeps drawing during a delay.
    actions.Delay = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
    actions.Launch = [](const TolvarExpress::Abstractions::ProcessStartSpec& spec) {
      auto process = ProcessLauncher::Start(spec);
      // Logged even when no process object came back; Pid is then -1.
      AppLog::Logger()->Information(
          AppLaunchedLog, {{"Pid", process ? process->Pid : -1}, {"Ms", StartupClock::ElapsedMs()}});
    };
    actions.Exit = [] { AppProg::Exit(); };
    actions.Fail = [](std::exception_ptr error) { ErrorThrow::Throw(std::move(error)); };
    actions.Log = AppLog::Logger();
    model_.Next(actions);
  }).detach();
}

// The callbacks hold a plain pointer to this controller, which is sound because the model that
// keeps them is its member.
ErrorController::ErrorController(QObject* parent)
    : QObject(parent),
      model_(ErrorPageModel::Options{
          .WriteClipboard =
              [](const std::string& text) {
                QClipboard* clipboard = QGuiApplication::clipboard();
                // Throwing keeps the model from taking a copy that never happened as done.
                if (!clipboard) throw std::runtime_error("no clipboard");
                clipboard->setText(QString::fromStdString(text));
              },
          .RunLater =
              [this](std::chrono::milliseconds delay, std::function<void()> action) {
                // The controller is the timer's context, so the action is dropped if the page is
                // destroyed before the delay ends.
                QTimer::singleShot(delay, this, std::move(action));
              },
          .PropertyChanged = [this](std::string_view) { emit changed(); },
          .PressFeedback =
              [this] {
                if (copy_button_) {
                  // The returned future is ignored: unlike the welcome page's install, the copy
                  // does not wait for the animation.
                  PageMotion::Press(copy_button_, ErrorMotion::PressScale, ErrorMotion::PressMs,
                                    ErrorMotion::ReleaseMs);
                }
              },
          .Exit = [] { AppProg::Exit(); },
      }) {}

QString ErrorController::ErrorMessage() const { return QString::fromStdString(model_.ErrorMessage()); }
QString ErrorController::FullErrorMessage() const {
  return QString::fromStdString(model_.FullErrorMessage());
}
QString ErrorController::CopyDetailsButtonText() const {
  return QString::fromStdString(model_.CopyDetailsButtonText());
}
void ErrorController::SetErrorMessage(const QString& value) {
  std::string message = value.toStdString();
  // Compared with the model's old text, so this must come before the model is updated. Setting "It
  // failed." twice logs one line, and clearing the text logs none.
  if (!message.empty() && message != model_.ErrorMessage())
    AppLog::Logger()->Error(ErrorShownLog, {{"Message", message}});
  model_.SetErrorMessage(std::move(message));
}
void ErrorController::SetFullErrorMessage(const QString& value) {
  model_.SetFullErrorMessage(value.toStdString());
}
QString ErrorController::IconGlyph() const { return Q(PageTexts::ErrorIconGlyph); }
QString ErrorController::TitleText() const { return Q(PageTexts::ErrorTitleText); }
QString ErrorController::SubtitleText() const { return Q(PageTexts::ErrorSubtitleText); }
QString ErrorController::CloseButtonText() const { return Q(PageTexts::CloseButtonText); }

void ErrorController::copyDetails() { model_.OnCopyTapped(); }
void ErrorController::close() { model_.OnCloseTapped(); }

QString PageStyle::PageFontFamily() const { return Q(PageTexts::PageFontFamily); }
QString PageStyle::DetailFontFamily() const { return Q(PageTexts::DetailFontFamily); }
QUrl PageStyle::LogoImage() const {
  return QUrl(QStringLiteral("qrc:/quarn/images/") + Q(PageTexts::LogoImageFile));
}
QColor PageStyle::rgb(int red, int green, int blue, int alpha) const {
  return QColor(red, green, blue, alpha);
}

void RegisterPageTypes() {
  // The static's initialiser runs once even if several threads arrive together, so repeated calls
  // register nothing twice.
  static const bool once = [] {
    qmlRegisterType<SplashController>("Quarn.Pages", 1, 0, "SplashController");
    qmlRegisterType<WelcomeController>("Quarn.Pages", 1, 0, "WelcomeController");
    qmlRegisterType<InstallationController>("Quarn.Pages", 1, 0, "InstallationController");
    qmlRegisterType<ErrorController>("Quarn.Pages", 1, 0, "ErrorController");
    // The engine owns the object this factory returns and asks for one per engine, so the object
    // must be newly made and not shared.
    qmlRegisterSingletonType<PageMotion>(
        "Quarn.Pages", 1, 0, "Motion", [](QQmlEngine*, QJSEngine*) -> QObject* { return new PageMotion(); });
    qmlRegisterSingletonType<PageStyle>("Quarn.Pages", 1, 0, "PageStyle",
                                        [](QQmlEngine*, QJSEngine*) -> QObject* { return new PageStyle(); });
    return true;
  }();
  (void)once;
}

}  // namespace Quarn
