#include "Quarn.Installer/app/startup.hpp"

#include <unistd.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"
#include "Quarn.Installer/app/page_controllers.hpp"
#include "Quarn.Installer/app/startup_clock.hpp"
#include "Quarn.Installer/frame/app.hpp"
#include "Quarn.Installer/frame/mac_vibrancy.hpp"
#include "Quarn.Installer/frame/navigator.hpp"
#include "Quarn.Installer/resources/style_lookup.hpp"
#include "Quarn.Installer/services/app_log.hpp"
#include "Quarn.Installer/services/app_prog.hpp"
#include "Quarn.Installer/services/command_line.hpp"
#include "Quarn.Installer/services/crash_report_client.hpp"
#include "Quarn.Installer/services/deep_link.hpp"
#include "Quarn.Installer/services/process_launcher.hpp"
#include "Quarn.Installer/services/single_instance_guard.hpp"
#include "Quarn.Installer/services/telemetry_state.hpp"
#include "Quarn.Installer/services/tolvar_settings.hpp"
#include "engine/content/http_client.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {

namespace {

using Tolvar::TolvarBootstrapper;
using Tolvar::TolvarSession;
using Tolvar::TolvarSettings;

constexpr std::string_view UrlHandedOffLog = "Handed {Url} to the running application; exiting";
constexpr std::string_view ChecksStartLog = "Installer {Version} starting; checks before the window";
constexpr std::string_view InPlaceLog = "Not launched from the install location: {Value}";
constexpr std::string_view ResolvedLog = "Resolved release {ReleaseId} on channel {Channel}";
constexpr std::string_view ToWelcomeLog = "Running outside the install location; opening the welcome page";
constexpr std::string_view NeedsWorkLog = "The installation needs work; opening the installation page";
constexpr std::string_view FastPathLog = "Nothing to do; launching the installed application";
constexpr std::string_view LaunchFailedLog = "The installed application did not start";
constexpr std::string_view ChecksFailedLog = "The checks before the window failed";
constexpr std::string_view ChecksEndLog = "Checks before the window finished";
constexpr std::string_view ToolkitLog = "Qt: {Message}";

// The toolkit's own messages go to the installer's log.
void ToolkitMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  using TolvarExpress::Core::LogLevel;
  LogLevel level = type == QtDebugMsg || type == QtInfoMsg ? LogLevel::Debug
                   : type == QtWarningMsg                  ? LogLevel::Warning
                                                           : LogLevel::Error;
  AppLog::Logger()->Write(level, ToolkitLog, {{"Message", message.toStdString()}}, nullptr);
}

void GuardedChecks(const std::vector<std::string>& arguments) {
  auto log = AppLog::Logger();
  auto executable = CommandLine::ExecutablePath();
  if (!executable && !arguments.empty()) executable = arguments.front();
  const std::string probe = TolvarSettings::InstallProbePath();
  const bool in_place =
      executable && executable->size() >= probe.size() &&
      QString::fromStdString(*executable).startsWith(QString::fromStdString(probe), Qt::CaseInsensitive);
  ZeState::IsNotLaunchedFromRootFolder = !in_place;
  log->Information(InPlaceLog, {{"Value", ZeState::IsNotLaunchedFromRootFolder}});

  auto bootstrapper = TolvarBootstrapper::Resolve(std::make_shared<TolvarExpress::Content::HttpClient>(), log);
  TolvarSession::SetCurrent(bootstrapper);
  log->Information(ResolvedLog,
                   {{"ReleaseId", bootstrapper->Release().ReleaseId}, {"Channel", bootstrapper->Release().Channel}});

  if (ZeState::IsNotLaunchedFromRootFolder) {
    log->Information(ToWelcomeLog);
    return;
  }
  if (bootstrapper->NeedsWork()) {
    log->Information(NeedsWorkLog);
    return;
  }
  log->Information(FastPathLog);
  bootstrapper->RegisterOsIntegration();
  auto process = ProcessLauncher::Start(bootstrapper->BuildLaunchStartInfo());
  if (!process || process->HasExited()) {
    log->Warning(LaunchFailedLog);
    ZeState::StartupError =
        std::make_exception_ptr(TolvarExpress::Core::InvalidOperationException(std::string(Startup::LaunchFailedMessage)));
    return;
  }
  log->Information(AppLaunchedLog, {{"Pid", process->Pid}, {"Ms", StartupClock::ElapsedMs()}});
  AppProg::Exit();
}

}  // namespace

void Startup::ValidateVersion(const std::vector<std::string>& arguments) {
  auto log = AppLog::Logger();
  try {
    if (auto url = Tolvar::DeepLink::TryExtractUri(arguments)) {
      if (Tolvar::DeepLink::Stash(*url, TolvarSettings::Paths(), log)) {
        log->Information(UrlHandedOffLog, {{"Url", *url}});
        ::_exit(0);
      }
    }
    if (!SingleInstanceGuard::EnsureSingleInstance()) ::_exit(0);
  } catch (...) {
    // The control folder could not be made or read: shown, not fatal.
    log->Error(ChecksFailedLog, {}, std::current_exception());
    ZeState::StartupError = std::current_exception();
    return;
  }
  log->Information(ChecksStartLog, {{"Version", TelemetryState::InformationalVersion}});
  try {
    GuardedChecks(arguments);
  } catch (...) {
    log->Error(ChecksFailedLog, {}, std::current_exception());
    ZeState::StartupError = std::current_exception();
  }
  log->Information(ChecksEndLog);
}

void Startup::Run(int argc, char** argv) {
  std::vector<std::string> arguments = CommandLine::Arguments();
  if (arguments.empty())
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);

  try {
    AppLog::Configure(TolvarSettings::Root());
  } catch (...) {
    // Without a log folder the installer still runs; the failure is shown.
    ZeState::StartupError = std::current_exception();
  }

  std::thread checks([&arguments] { ValidateVersion(arguments); });
  checks.join();

  qInstallMessageHandler(ToolkitMessage);
  QGuiApplication application(argc, argv);
  CrashReporting::Init(TelemetryState::CrashReportingOptionsFor(arguments));
  // No font files ship: the labels use the system's default sans-serif family.
  MacVibrancy::HookActivation(application);

  QQmlEngine engine;
  RegisterPageTypes();
  App app(engine, PageTypes{
                      .Splash = QmlPage(QUrl("qrc:/quarn/pages/SplashPage.qml")),
                      .Setup = QmlPage(QUrl("qrc:/quarn/pages/WelcomePage.qml")),
                      .Installation = QmlPage(QUrl("qrc:/quarn/pages/InstallationPage.qml")),
                      .Error = QmlPage(QUrl("qrc:/quarn/pages/ErrorPage.qml")),
                  });
  StyleLookup::RegisterSingleton(app);
  auto window = app.CreateWindow();
  std::atomic<bool> first_frame{false};
  QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&first_frame] {
    if (!first_frame.exchange(true)) AppLog::Logger()->Information(FirstFrameLog, {{"Ms", StartupClock::ElapsedMs()}});
  });
  window->show();
  application.exec();
  AppProg::Exit();
}

}  // namespace Quarn
