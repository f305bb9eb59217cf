#include "Quarn.Installer/app/startup.hpp"

#include <unistd.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"
#include "Quarn.Installer/app/app_fonts.hpp"
#include "Quarn.Installer/app/page_controllers.hpp"
#include "Quarn.Installer/app/startup_clock.hpp"
#include "Quarn.Installer/frame/app.hpp"
#include "Quarn.Installer/frame/error_throw.hpp"
#include "Quarn.Installer/frame/mac_vibrancy.hpp"
#include "Quarn.Installer/frame/navigator.hpp"
#include "Quarn.Installer/resources/style_lookup.hpp"
#include "Quarn.Installer/services/app_log.hpp"
#include "Quarn.Installer/services/app_prog.hpp"
#include "Quarn.Installer/services/command_line.hpp"
#include "Quarn.Installer/services/crash_report_client.hpp"
#include "Quarn.Installer/services/deep_link.hpp"
#include "Quarn.Installer/services/install_scope.hpp"
#include "Quarn.Installer/services/process_launcher.hpp"
#include "Quarn.Installer/services/single_instance_guard.hpp"
#include "Quarn.Installer/services/telemetry_state.hpp"
#include "Quarn.Installer/services/tolvar_settings.hpp"
#include "engine/core/exceptions.hpp"

namespace Quarn {

namespace {

using Tolvar::TolvarBootstrapper;
using Tolvar::TolvarSession;
using Tolvar::TolvarSettings;

constexpr std::string_view ToolkitLog = "Qt: {Message}";

// One line on standard error for a user who started the installer from a
// terminal: the cause and where the log is.
void TellTerminal(std::string_view what, std::string cause) {
  for (char& c : cause)
    if (c == '\n' || c == '\r') c = ' ';
  while (!cause.empty() && cause.back() == ' ') cause.pop_back();
  const std::string log = AppLog::OpenFile().string();
  const std::string line = fmt::format("{}: {}: {} ({})\n", Startup::ProgramName, what, cause,
                                       log.empty() ? std::string("no log file") : "log: " + log);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// While the window's platform starts: the first thing the platform layer
// complained about, which names the cause better than its final fatal text.
std::atomic<bool> g_platform_starting{false};
std::mutex g_platform_mutex;
std::string g_platform_cause;

// The toolkit's own messages go to the installer's log. A fatal one while the
// platform starts (no display, no usable platform plugin) ends the installer
// with PlatformFailedExitCode and one line on standard error, instead of the
// toolkit's abort.
void ToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  using TolvarExpress::Core::LogLevel;
  LogLevel level = type == QtDebugMsg || type == QtInfoMsg ? LogLevel::Debug
                   : type == QtWarningMsg                  ? LogLevel::Warning
                                                           : LogLevel::Error;
  const std::string text = message.toStdString();
  AppLog::Logger()->Write(level, ToolkitLog, {{"Message", text}}, nullptr);
  if (!g_platform_starting.load()) return;
  std::lock_guard lock(g_platform_mutex);
  const bool platform = context.category != nullptr && std::string_view(context.category).starts_with("qt.qpa");
  if (type == QtWarningMsg && platform && g_platform_cause.empty()) g_platform_cause = text;
  if (type == QtFatalMsg) {
    const std::string cause = g_platform_cause.empty() ? text.substr(0, text.find('\n')) : g_platform_cause;
    AppLog::Logger()->Error(Startup::PlatformFailedLog, {{"Cause", cause}});
    TellTerminal(Startup::PlatformFailedText, cause);
    AppLog::CloseAndFlush();
    ::_exit(Startup::PlatformFailedExitCode);
  }
}

// The checks once this is the only installer; every failure reaches the
// caller. False when the process was ended (only a test's exit returns here).
bool GuardedChecks(const std::vector<std::string>& arguments, const Startup::Checks& checks) {
  const auto& log = checks.Log;
  auto executable = checks.ExecutablePath();
  if (!executable && !arguments.empty()) executable = arguments.front();
  // The same rule as for the application's processes: canonical paths, so a
  // home reached through a symbolic link still counts.
  const std::string probe = checks.InstallProbePath();
  const bool in_place = executable && Tolvar::InstallScope::IsWithin(Tolvar::InstallScope::Canonical(*executable),
                                                                     Tolvar::InstallScope::Canonical(probe));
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
  // An update killed in its commit leaves a tree that is neither release: it
  // is made whole before anything decides that the application can start.
  bootstrapper->RecoverPending();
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
            return TolvarBootstrapper::Resolve(Tolvar::TolvarSettings::NewHttpClient(),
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
      const auto handed = checks.HandOffUrl(*url);
      if (handed.AppRunning) {
        log->Information(handed.Written ? UrlHandedOffLog : UrlNotHandedOffLog,
                         {{"Url", Tolvar::DeepLink::Redact(*url)}});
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
  if (ZeState::StartupError) TellTerminal(StartupFailedText, ErrorThrow::Message(ZeState::StartupError));

  qInstallMessageHandler(ToolkitMessage);
  g_platform_starting = true;
  QGuiApplication application(argc, argv);
  g_platform_starting = false;
  CrashReporting::Init(TelemetryState::CrashReportingOptionsFor(arguments));
  AppFonts::Register(AppLog::Logger());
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
