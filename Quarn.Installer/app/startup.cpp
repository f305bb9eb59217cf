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

constexpr std::string_view ToolkitLog = "Qt: {Message}";

// The toolkit's own messages go to the installer's log.
void ToolkitMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  using TolvarExpress::Core::LogLevel;
  LogLevel level = type == QtDebugMsg || type == QtInfoMsg ? LogLevel::Debug
                   : type == QtWarningMsg                  ? LogLevel::Warning
                                                           : LogLevel::Error;
  AppLog::Logger()->Write(level, ToolkitLog, {{"Message", message.toStdString()}}, nullptr);
}

// The checks once this is the only installer; every failure reaches the
// caller. False when the process was ended (only a test's exit returns here).
bool GuardedChecks(const std::vector<std::string>& arguments, const Startup::Checks& checks) {
  const auto& log = checks.Log;
  auto executable = checks.ExecutablePath();
  if (!executable && !arguments.empty()) executable = arguments.front();
  const std::string probe = checks.InstallProbePath();
  const bool in_place =
      executable && executable->size() >= probe.size() &&
      QString::fromStdString(*executable).startsWith(QString::fromStdString(probe), Qt::CaseInsensitive);
  ZeState::IsNotLaunchedFromRootFolder = !in_place;
  log->Information(ZeState::IsNotLaunchedFromRootFolder ? Startup::OutOfPlaceLog : Startup::InPlaceLog,
                   {{"Location", probe}});

  auto bootstrapper = checks.Resolve(log);
  TolvarSession::SetCurrent(bootstrapper);
  log->Information(Startup::ResolvedLog, {{"ReleaseId", bootstrapper->Release().ReleaseId},
                                          {"Channel", bootstrapper->Release().Channel}});

  if (ZeState::IsNotLaunchedFromRootFolder) {
    log->Information(Startup::ToWelcomeLog);
    return true;
  }
  if (bootstrapper->NeedsWork()) {
    log->Information(Startup::NeedsWorkLog);
    return true;
  }
  log->Information(Startup::FastPathLog);
  bootstrapper->RegisterOsIntegration();
  auto process = checks.StartApplication(bootstrapper->BuildLaunchStartInfo());
  if (!process || process->HasExited()) {
    log->Warning(Startup::LaunchFailedLog);
    ZeState::StartupError = std::make_exception_ptr(
        TolvarExpress::Core::InvalidOperationException(std::string(Startup::LaunchFailedMessage)));
    return true;
  }
  log->Information(AppLaunchedLog, {{"Pid", process->Pid}, {"Ms", StartupClock::ElapsedMs()}});
  checks.Exit();
  return false;
}

}  // namespace

Startup::Checks Startup::Checks::System() {
  auto log = AppLog::Logger();
  return Checks{
      .HandOffUrl =
          [log](const std::string& url) {
            return Tolvar::DeepLink::Stash(url, TolvarSettings::Paths(), log);
          },
      .EnsureSingleInstance = [] { return SingleInstanceGuard::EnsureSingleInstance(); },
      .ExecutablePath = [] { return CommandLine::ExecutablePath(); },
      .InstallProbePath = [] { return TolvarSettings::InstallProbePath(); },
      .Resolve =
          [](std::shared_ptr<TolvarExpress::Core::ILogger> resolve_log) {
            return TolvarBootstrapper::Resolve(std::make_shared<TolvarExpress::Content::HttpClient>(),
                                               std::move(resolve_log));
          },
      .StartApplication =
          [](const TolvarExpress::Abstractions::ProcessStartSpec& start_info) {
            return ProcessLauncher::Start(start_info);
          },
      .Exit = [] { AppProg::Exit(); },
      .ExitAtOnce = [](int code) { ::_exit(code); },
      .Log = std::move(log),
  };
}

void Startup::ValidateVersion(const std::vector<std::string>& arguments) {
  ValidateVersion(arguments, Checks::System());
}

void Startup::ValidateVersion(const std::vector<std::string>& arguments, const Checks& checks) {
  const auto& log = checks.Log;
  try {
    if (auto url = Tolvar::DeepLink::TryExtractUri(arguments)) {
      if (checks.HandOffUrl(*url)) {
        log->Information(UrlHandedOffLog, {{"Url", *url}});
        checks.ExitAtOnce(0);
        return;
      }
    }
    if (!checks.EnsureSingleInstance()) {
      checks.ExitAtOnce(0);
      return;
    }
  } catch (...) {
    // The control folder could not be made or read: shown, not fatal.
    log->Error(ChecksFailedLog, {}, std::current_exception());
    ZeState::StartupError = std::current_exception();
    return;
  }
  log->Information(ChecksStartLog, {{"Version", TelemetryState::InformationalVersion}});
  try {
    if (!GuardedChecks(arguments, checks)) return;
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
  // No font files ship: the pages name font families the system provides.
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
