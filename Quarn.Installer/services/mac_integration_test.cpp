/*
 * Runs the desktop integration against a temporary home folder and checks the files it writes, the
 * tools it would start and what it logs. Fixture ties the pieces together: the environment points
 * at the temporary home, a fixed clock and a runner that records start requests and launches
 * nothing. ReadExec undoes the Exec= escaping independently, so the escaping tests compare a round
 * trip and not just fixed strings. The last test leaves the fakes behind and starts real processes
 * through ProcessLauncher to check ProcessHandle.
 */
#include "Quarn.Installer/services/mac_integration.hpp"

#include <signal.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Quarn.Installer/services/process_launcher.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/fixed_clock.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace Quarn::Tolvar {
namespace {

namespace fs = std::filesystem;
namespace Core = TolvarExpress::Core;
using TolvarExpress::Abstractions::ProcessStartSpec;
using namespace std::chrono_literals;

// Stands in for real process starts: requests are kept in call order so that tests can compare
// them whole, and Fail makes each start throw in the way a missing program does.
class RecordingRunner final : public TolvarExpress::Abstractions::IProcessRunner {
 public:
  int Start(const ProcessStartSpec& spec) override {
    std::lock_guard lock(mutex_);
    // Thrown before the request is stored, so a failed start leaves no trace in Started().
    if (Fail) throw Core::FileNotFoundException("no such program");
    started_.push_back(spec);
    return 4242;
  }
  // Returns a copy made under the lock, so the caller can go on reading it while starts are still
  // being added.
  std::vector<ProcessStartSpec> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool Fail = false;

 private:
  std::mutex mutex_;
  std::vector<ProcessStartSpec> started_;
};

// A throwaway home with an install root and a bootstrapper whose path holds
// every character the file formats must escape.
struct Fixture {
  // The members declared below are initialised before this body runs, which is why home and runner
  // can be used here. The order of those members matters: bootstrapper is built from home, and
  // paths from both.
  explicit Fixture(bool is_mac, bool tools_exist = true) {
    environment.Home = home.Path().string();
    environment.IsMac = is_mac;
    environment.UrlHandlerTool = (home / "tools" / "url-tool").string();
    environment.LaunchAgentTool = (home / "tools" / "agent-tool").string();
    environment.Runner = runner;
    environment.Clock = std::make_shared<TolvarTest::FixedClock>(
        std::chrono::system_clock::from_time_t(1797515800));  // 2026-12-17 13:56:40 UTC
    // Empty files are enough, as the recording runner never executes them; what counts is whether
    // the path exists.
    if (tools_exist) {
      TolvarTest::WriteFileText(environment.UrlHandlerTool, "");
      TolvarTest::WriteFileText(environment.LaunchAgentTool, "");
    }
  }
  TolvarTest::TempDir home;
  std::string bootstrapper = (home / "Apps & <Tools>/Q \"X\" 'Y' 100%/quarn-installer").string();
  TolvarExpress::State::InstallPaths paths{(home / ".local/share/Quarn").string(), "quarn-installer", std::nullopt,
                                           bootstrapper};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<Core::CapturingLogger> log = std::make_shared<Core::CapturingLogger>();
  MacIntegration::Environment environment;

  fs::path Marker() const { return fs::path(paths.ControlDir()) / MacIntegration::AutostartMarkerName; }
  std::string Agent() const { return MacIntegration::LaunchAgentPath(environment); }
  bool LoggedErrors() const {
    for (const auto& e : log->Entries())
      if (e.Level == Core::LogLevel::Error) return true;
    return false;
  }
};

// Reads an Exec= value back the way a desktop-entry reader does: string
// escapes first, then quoted arguments, then "%%".
std::vector<std::string> ReadExec(std::string_view value) {
  // First pass, before any quote is looked at: four backslashes in the file become two here, and
  // the quoted pass below turns those two into one.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char next = value[++i];
      unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> arguments;
  std::string current;
  // in_argument is kept apart from current being empty, so that a quoted empty argument, written
  // as two quotes, still counts as one argument.
  bool in_argument = false, quoted = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted) {
      if (c == '\\' && i + 1 < unescaped.size()) current += unescaped[++i];
      else if (c == '"') quoted = false;
      else current += c;
    } else if (c == '"') {
      quoted = in_argument = true;
    } else if (c == ' ') {
      // Without this check, two spaces in a row would yield an empty argument between them.
      if (in_argument) arguments.push_back(current);
      current.clear();
      in_argument = false;
    } else {
      current += c;
      in_argument = true;
    }
  }
  if (in_argument) arguments.push_back(current);
  for (auto& argument : arguments) {
    std::string plain;
    for (size_t i = 0; i < argument.size(); ++i) {
      plain += argument[i];
      // Only a doubled percent sign shrinks: "100%%" becomes "100%", while a field code such as
      // "%u" is left as it is.
      if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
    }
    argument = plain;
  }
  return arguments;
}

// Cuts the value out of the first line that begins with Exec=. The leading newline in the search
// keeps keys that merely end in Exec= from matching, so an Exec= on the very first line is not
// found either.
std::string ExecLine(const std::string& entry) {
  size_t start = entry.find("\nExec=");
  if (start == std::string::npos) return "<no Exec>";
  start += 6;
  return entry.substr(start, entry.find('\n', start) - start);
}

TEST(MacIntegrationTest, ExecArgumentsAreQuotedAndEscapedByTheDesktopEntryRules) {
  struct Case {
    std::string argument;
    std::optional<std::string> written;
  };
  // Where no written form is given, only the round trip is checked. For /opt/a"b the file holds
  // two backslashes before the quote: the string pass leaves one, and the argument pass then takes
  // the quote as plain text.
  const std::vector<Case> cases = {
      {"/home/ada/.local/share/Quarn/quarn-installer", "/home/ada/.local/share/Quarn/quarn-installer"},
      {"/home/ada/My Apps/quarn", "\"/home/ada/My Apps/quarn\""},
      {"/opt/100%/quarn", "/opt/100%%/quarn"},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/$HOME/`id`", "\"/opt/\\\\$HOME/\\\\`id\\\\`\""},
      {"/opt/A & <B> 'C' ; | * ? # ( ) ~ %u", std::nullopt},
      {"/opt/tab\there/new\nline", std::nullopt},
      {"/opt/Zo\xC3\xAB", "/opt/Zo\xC3\xAB"},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argument));
    std::string written = MacIntegration::EscapeExecArgument(c.argument);
    if (c.written) {
      EXPECT_EQ(written, *c.written);
    }
    // Also proves that the argument stays in one piece: a split at a space would give a longer
    // vector.
    EXPECT_EQ(ReadExec(written), std::vector<std::string>{c.argument});
  }
  EXPECT_THROW(MacIntegration::EscapeExecArgument("/opt/\xFF"), Core::ArgumentException);
}

TEST(MacIntegrationTest, LinuxRegistrationRefreshesTheHandlerEveryTimeAndSeedsAutostartOnce) {
  Fixture f(false);
  MacIntegration::Register(f.paths, f.log, f.environment);

  std::string handler = TolvarTest::ReadFileText(MacIntegration::UrlHandlerEntryPath(f.environment));
  EXPECT_EQ(MacIntegration::UrlHandlerEntryPath(f.environment),
            (f.home / ".local/share/applications/quarn-url-handler.desktop").string());
  EXPECT_NE(handler.find("\nMimeType=x-scheme-handler/quarn;\n"), std::string::npos) << handler;
  EXPECT_EQ(ReadExec(ExecLine(handler)), (std::vector<std::string>{f.bootstrapper, "%u"}));
  std::string autostart = TolvarTest::ReadFileText(f.Agent());
  EXPECT_EQ(f.Agent(), (f.home / ".config/autostart/quarn-installer.desktop").string());
  EXPECT_TRUE(autostart.starts_with("[Desktop Entry]\nType=Application\n")) << autostart;
  EXPECT_EQ(ReadExec(ExecLine(autostart)), std::vector<std::string>{f.bootstrapper});
  EXPECT_EQ(TolvarTest::ReadFileText(f.Marker()), "2026-12-17T13:56:40Z");
  // The tool is given the entry's file name, not its path, so the name must match the one
  // UrlHandlerEntryPath ends in.
  const ProcessStartSpec xdg{f.environment.UrlHandlerTool,
                             {"default", "quarn-url-handler.desktop", "x-scheme-handler/quarn"},
                             std::nullopt,
                             true};
  EXPECT_EQ(f.runner->Started(), std::vector<ProcessStartSpec>{xdg});
  EXPECT_FALSE(f.LoggedErrors());

  // Second registration: the handler again; autostart left as the user has it.
  TolvarTest::WriteFileText(f.Agent(), "edited by the user");
  MacIntegration::Register(f.paths, f.log, f.environment);
  EXPECT_EQ(f.runner->Started(), (std::vector<ProcessStartSpec>{xdg, xdg}));
  EXPECT_EQ(TolvarTest::ReadFileText(f.Agent()), "edited by the user");

  // Marker deleted: seeded again.
  fs::remove(f.Marker());
  MacIntegration::Register(f.paths, f.log, f.environment);
  // autostart still holds the text from the first run, so the user's edit has been overwritten.
  EXPECT_EQ(TolvarTest::ReadFileText(f.Agent()), autostart);
  EXPECT_TRUE(fs::exists(f.Marker()));

  MacIntegration::Uninstall(f.paths, f.log, f.environment);
  EXPECT_FALSE(fs::exists(f.Agent()));
  EXPECT_FALSE(fs::exists(MacIntegration::UrlHandlerEntryPath(f.environment)));
  EXPECT_FALSE(fs::exists(f.paths.Root()));
  EXPECT_FALSE(f.LoggedErrors());
}

TEST(MacIntegrationTest, MacRegistrationWritesAnEscapedLaunchAgentAndRunsTheTools) {
  Fixture f(true);
  MacIntegration::Register(f.paths, f.log, f.environment);
  EXPECT_EQ(f.Agent(), (f.home / "Library/LaunchAgents/com.quarn.installer.plist").string());
  std::string plist = TolvarTest::ReadFileText(f.Agent());
  EXPECT_EQ(plist, MacIntegration::BuildLaunchAgentPlist(f.bootstrapper));
  EXPECT_NE(plist.find("<key>Label</key>\n  <string>com.quarn.installer</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>" + (f.home.Path().string()) +
                       "/Apps &amp; &lt;Tools&gt;/Q &quot;X&quot; &apos;Y&apos; 100%/quarn-installer</string>"),
            std::string::npos)
      << plist;
  // A raw angle bracket from the path would be read as the start of an element and break the
  // property list.
  EXPECT_EQ(plist.find("<Tools>"), std::string::npos);
  const ProcessStartSpec refresh{f.environment.UrlHandlerTool, {"-f", f.bootstrapper}, std::nullopt, true};
  const ProcessStartSpec load{f.environment.LaunchAgentTool, {"load", "-w", f.Agent()}, std::nullopt, true};
  EXPECT_EQ(f.runner->Started(), (std::vector<ProcessStartSpec>{refresh, load}));
  EXPECT_EQ(TolvarTest::ReadFileText(f.Marker()), "2026-12-17T13:56:40Z");

  MacIntegration::Register(f.paths, f.log, f.environment);
  // The marker from the first call holds back a second load, while the refresh runs again.
  EXPECT_EQ(f.runner->Started(), (std::vector<ProcessStartSpec>{refresh, load, refresh}));

  MacIntegration::Uninstall(f.paths, f.log, f.environment);
  const ProcessStartSpec unload{f.environment.LaunchAgentTool, {"unload", "-w", f.Agent()}, std::nullopt, true};
  EXPECT_EQ(f.runner->Started().back(), unload);
  EXPECT_FALSE(fs::exists(f.Agent()));
  EXPECT_FALSE(fs::exists(f.paths.Root()));
}

TEST(MacIntegrationTest, MissingToolsAndFailuresAreLoggedAndTriedAgainNextTime) {
  for (bool is_mac : {false, true}) {
    SCOPED_TRACE(is_mac ? "macOS" : "Linux");
    // No URL-handler tool: nothing is started and nothing is logged.
    Fixture f(is_mac, false);
    MacIntegration::TryRefreshUrlHandler(f.paths, f.log, f.environment);
    EXPECT_TRUE(f.runner->Started().empty());
    EXPECT_TRUE(f.log->Entries().empty());

    // The agent's folder cannot be created: logged, no marker, tried again later.
    fs::path blocker = fs::path(f.Agent()).parent_path().parent_path();
    // On Linux the blocker is .config and on macOS Library, both directly under the home folder; a
    // plain file there makes it impossible to create the folder below.
    fs::create_directories(blocker.parent_path());
    TolvarTest::WriteFileText(blocker, "a file where the folder belongs");
    MacIntegration::TrySeedAutostart(f.paths, f.log, f.environment);
    EXPECT_TRUE(f.log->Contains("Could not seed autostart"));
    EXPECT_FALSE(fs::exists(f.Marker()));
    // With the obstacle gone the same call succeeds, because the failed attempt left no marker to
    // stop it.
    fs::remove(blocker);
    MacIntegration::TrySeedAutostart(f.paths, f.log, f.environment);
    EXPECT_TRUE(fs::exists(f.Agent()));
    EXPECT_TRUE(fs::exists(f.Marker()));
  }
  // A tool that cannot be started is logged with its name; the step goes on.
  Fixture f(true);
  f.runner->Fail = true;
  MacIntegration::Register(f.paths, f.log, f.environment);
  EXPECT_TRUE(f.log->Contains("Could not start {Program}"));
  // The marker still appears, since a tool that fails to start does not stop the seeding.
  EXPECT_TRUE(fs::exists(f.Marker()));
}

TEST(ProcessLauncherTest, StartedProcessCanBeWatchedUntilItEnds) {
  auto ends_soon = [](const ProcessHandle& process) {
    return TolvarTest::WaitUntil([&] { return process.HasExited(); });
  };
  // Runs until it is killed below, however slow the machine.
  auto running = ProcessLauncher::Start({"sleep", {"600"}, std::nullopt, true});
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->HasExited());
  ::kill(running->Pid, SIGKILL);
  EXPECT_TRUE(ends_soon(*running));

  auto quick = ProcessLauncher::Start({"/bin/true", {}, std::nullopt, true});
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(ends_soon(*quick));

  // The failure reaches the caller as an exception and not as an empty optional.
  EXPECT_THROW(ProcessLauncher::Start({"/nonexistent/app", {}, std::nullopt, true}), Core::FileNotFoundException);
}

}  // namespace
}  // namespace Quarn::Tolvar
