// The installer binary on each road a user meets, against a signed release
// served by nginx on 127.0.0.1: a first install, an update, a start with
// nothing to do, a tampered release and a self-update of the installer. Each
// run is the installer started from its install location in a throwaway
// home under Qt's offscreen platform, as a user would start it; the program
// is installer_testhelper (the installer's own start-up, pinned to the test
// host's key and served tree).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Quarn.Installer/services/install_scope.hpp"
#include "Quarn.Installer/services/tolvar_settings.hpp"
#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/versioning/channel_names.hpp"
#include "test-support/content_host.hpp"
#include "test-support/nginx_host.hpp"
#include "test-support/program_run.hpp"
#include "test-support/release_host.hpp"
#include "test-support/scoped_env.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/unprivileged_child.hpp"

namespace {

namespace fs = std::filesystem;
using TolvarExpress::Publishing::CdnKeys;
using TolvarTest::PublishedRelease;
using TolvarTest::ReleaseSpec;

const fs::path kInstallerProgram = fs::path(TOLVAR_TESTHELPER_DIR) / "installer_testhelper";
// Generous: the sanitizer build starts Qt and hashes every file slowly.
constexpr auto kRunLimit = std::chrono::seconds(180);
constexpr std::string_view kAppDone = ": done";

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

std::size_t CountOf(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// One installer process: what it printed (the launched application writes
// to the same file) and the log lines written since it started.
struct InstallerRun {
  int ExitCode = -1;
  std::string Output;
  std::string Log;
};

class InstallerRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TolvarTest::NginxHost::Available()) GTEST_SKIP() << "nginx is not installed";
    // The installer takes the first configuration among its resources; one
    // built into this build would be read instead of the test host's.
    if (!std::string_view(QUARN_EMBEDDED_RUNTIME_CONFIG).empty())
      GTEST_SKIP() << "this build embeds the runtime configuration " << QUARN_EMBEDDED_RUNTIME_CONFIG;
    nginx_ = host_.StartNginx();
    TolvarExpress::Manifests::MirrorEntry mirror;
    mirror.Host = nginx_->Host();
    mirror.Scheme = "http";
    host_.SetMirrors({mirror});

    fs::create_directories(root_);
    fs::copy_file(kInstallerProgram, installer_);
    fs::permissions(installer_, fs::perms(0755));
    env_.push_back(std::make_unique<TolvarTest::ScopedEnv>("HOME", home_.Path().string()));
    env_.push_back(std::make_unique<TolvarTest::ScopedEnv>("QT_QPA_PLATFORM", "offscreen"));
    env_.push_back(std::make_unique<TolvarTest::ScopedEnv>("QUARN_TEST_RUNTIME_RCC", RuntimeConfigResource().string()));
  }

  // The runtime configuration an installer of this host is built with: nginx
  // as the one seed host over http and the host's configuration key pinned,
  // compiled into a resource file.
  fs::path RuntimeConfigResource() {
    const fs::path folder = dir_.Path() / "runtime-config";
    namespace M = TolvarExpress::Manifests;
    M::InstallerRuntimeConfig config;
    config.SeedHosts = {nginx_->Host()};
    config.PinnedKeys.Set(host_.ConfigKey().Id, host_.ConfigKey().PublicBase64());
    config.BootstrapperFileName = installer_.filename().string();
    config.DefaultChannel = std::string(TolvarExpress::Versioning::FirstChannelName);
    config.Scheme = "http";
    TolvarTest::WriteFileText(folder / "test.runtime-config.json", M::TolvarJson::Serialize(config));
    // The resource folder the installer searches, without the leading colon.
    const std::string prefix(Quarn::Tolvar::TolvarSettings::RuntimeConfigResourceFolder.substr(1));
    TolvarTest::WriteFileText(folder / "config.qrc", "<RCC><qresource prefix=\"" + prefix +
                                                         "\"><file>test.runtime-config.json</file></qresource></RCC>\n");
    const fs::path compiled = folder / "config.rcc";
    const auto rcc = TolvarTest::RunProgram(QT_RCC_PATH, {"--binary", "-o", compiled.string(),
                                                          (folder / "config.qrc").string()});
    if (rcc.ExitCode != 0) throw std::runtime_error("rcc failed: " + rcc.Output);
    return compiled;
  }

  // The application's files for a release: the sample application, a note
  // naming the release and a larger file the same in every release.
  fs::path AppFolder(int release) {
    const fs::path folder = dir_.Path() / ("app-" + std::to_string(release));
    fs::create_directories(folder / "bin");
    fs::copy_file(SAMPLE_APP_PATH, folder / "bin/sample-app");
    fs::permissions(folder / "bin/sample-app", fs::perms(0755));
    TolvarTest::WriteFileText(folder / "share/notes.txt", "release " + std::to_string(release) + "\n");
    TolvarTest::WriteFileText(folder / "share/assets.bin", TolvarTest::PatternBytes(400 * 1024, 5));
    return folder;
  }

  ReleaseSpec Release(int release, std::string bootstrapper_version = "1.0.0", std::string bootstrapper = {}) {
    ReleaseSpec spec;
    spec.ReleaseSeq = release;
    spec.Packages = {{.Name = "quarn",
                      .Version = std::to_string(release) + ".0.0",
                      .Folder = AppFolder(release),
                      .TargetRoot = "app"}};
    spec.Launch = TolvarExpress::Manifests::LaunchSpec{"app/bin/sample-app", {stay_}};
    spec.Bootstrapper = TolvarTest::BootstrapperSpec{.Version = std::move(bootstrapper_version)};
    if (!bootstrapper.empty()) spec.Bootstrapper->Executable = std::move(bootstrapper);
    return spec;
  }

  std::string Log() const {
    std::vector<fs::path> files;
    if (fs::exists(root_ / "logs"))
      for (const auto& entry : fs::directory_iterator(root_ / "logs")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) text += TolvarTest::ReadFileText(file);
    return text;
  }

  std::string Output(const fs::path& file) const {
    return fs::exists(file) ? TolvarTest::ReadFileText(file) : std::string();
  }

  // Starts the installer (in place unless program says otherwise), waits for
  // it to end and for as many launched applications to finish.
  InstallerRun Run(std::size_t app_runs = 1, const std::vector<std::string>& arguments = {},
                   const fs::path& program = {}) {
    const fs::path out = dir_.Path() / ("run-" + std::to_string(++runs_) + ".out");
    const std::size_t log_before = Log().size();
    pid_t pid = TolvarTest::StartProgram(program.empty() ? installer_ : program, arguments, out);
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kRunLimit);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the installer did not end:\n" << Output(out) << Log().substr(log_before);
    }
    if (app_runs > 0) {
      EXPECT_TRUE(WaitUntil([&] { return CountOf(Output(out), kAppDone) >= app_runs; }, kRunLimit))
          << Output(out) << Log().substr(log_before);
    }
    InstallerRun run;
    run.ExitCode = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Output = Output(out);
    run.Log = Log().substr(log_before);
    return run;
  }

  std::string Installed(const std::string& relative) const { return TolvarTest::ReadFileText(root_ / relative); }

  TolvarExpress::Manifests::LocalInstallState State() const {
    TolvarExpress::State::InstallPaths paths(root_.string(), installer_.filename().string());
    return TolvarExpress::State::StateStore(paths).Read();
  }

  // The chunk keys nginx served from the given request on.
  std::vector<std::string> ChunkRequestsSince(std::size_t first) const {
    std::vector<std::string> chunks;
    const auto logged = nginx_->RequestedPaths();
    for (std::size_t i = first; i < logged.size(); ++i)
      if (CdnKeys::IsChunk(logged[i])) chunks.push_back(logged[i]);
    std::sort(chunks.begin(), chunks.end());
    return chunks;
  }

  static constexpr std::string_view kFirstFrame = "First frame after";
  static constexpr std::string_view kLaunched = "Started the application";
  static constexpr std::string_view kStarting = "checks before the window";

  // The ids of the application's processes running now: programs under the
  // install root that are not the installer.
  std::vector<int> AppProcesses() const {
    const Quarn::Tolvar::InstallScope scope(
        TolvarExpress::State::InstallPaths(root_.string(), installer_.filename().string()));
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (scope.IsApplicationProcess(std::stoi(name))) found.push_back(std::stoi(name));
    }
    return found;
  }

  void TearDown() override {
    // Nothing a test started outlives it: the applications it launched and
    // any installer it left waiting on a page.
    for (int pid : AppProcesses()) ::kill(pid, SIGKILL);
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);  // a test may have reaped it already
    }
  }

  // The program an Exec= line of a desktop entry runs.
  static fs::path ExecTarget(const fs::path& entry) {
    const std::string text = TolvarTest::ReadFileText(entry);
    const auto at = text.find("\nExec=");
    if (at == std::string::npos) return {};
    std::string line = text.substr(at + 6, text.find('\n', at + 6) - at - 6);
    if (!line.empty() && line.front() == '"') return line.substr(1, line.find('"', 1) - 1);
    return line.substr(0, line.find(' '));
  }

  std::string stay_ = "--stay-ms=200";
  std::vector<pid_t> started_;
  TolvarTest::TempDir dir_;
  TolvarTest::TempDir home_;
  fs::path root_ = home_.Path() / ".local/share/Quarn";
  fs::path installer_ = root_ / "quarn-installer";
  TolvarTest::ReleaseHost host_;
  std::unique_ptr<TolvarTest::NginxHost> nginx_;
  std::vector<std::unique_ptr<TolvarTest::ScopedEnv>> env_;
  int runs_ = 0;
};

TEST_F(InstallerRoads, FirstInstallShowsTheWindowInstallsAndLaunches) {
  host_.Publish(Release(1));
  const InstallerRun run = Run();
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 1\n");
  EXPECT_NE(run.Log.find(kFirstFrame), std::string::npos) << run.Log;
  EXPECT_NE(run.Log.find(kLaunched), std::string::npos) << run.Log;
  EXPECT_NE(run.Output.find("running with 1 argument(s): [--stay-ms=200]"), std::string::npos) << run.Output;
  const auto state = State();
  EXPECT_EQ(state.ReleaseSeq, 1);
  EXPECT_EQ(state.BootstrapperVersion, "1.0.0") << "the installer that ran is recorded, not replaced";
}

TEST_F(InstallerRoads, UpdateFetchesOnlyTheNewChunksAndRelaunches) {
  const PublishedRelease first = host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  const PublishedRelease second = host_.Publish(Release(2));
  std::vector<std::string> new_chunks;
  const auto old_chunks = host_.ChunkHashes(first);
  for (const auto& hash : host_.ChunkHashes(second))
    if (!old_chunks.contains(hash)) new_chunks.push_back(CdnKeys::Chunk(hash));
  std::sort(new_chunks.begin(), new_chunks.end());
  ASSERT_FALSE(new_chunks.empty());

  const std::size_t requests_before = nginx_->RequestedPaths().size();
  const InstallerRun run = Run();
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 2\n");
  EXPECT_EQ(ChunkRequestsSince(requests_before), new_chunks);
  EXPECT_NE(run.Log.find(kFirstFrame), std::string::npos) << "an update shows its progress: " << run.Log;
  EXPECT_EQ(CountOf(run.Output, kAppDone), 1u) << run.Output;
  EXPECT_EQ(State().ReleaseSeq, 2);
}

TEST_F(InstallerRoads, UpToDateLaunchesAtOnceWithoutAWindow) {
  host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  const std::size_t requests_before = nginx_->RequestedPaths().size();
  const InstallerRun run = Run();
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Log.find("Nothing to do"), std::string::npos) << run.Log;
  EXPECT_NE(run.Log.find(kLaunched), std::string::npos) << run.Log;
  EXPECT_EQ(run.Log.find(kFirstFrame), std::string::npos) << "no window on the fast path: " << run.Log;
  EXPECT_TRUE(ChunkRequestsSince(requests_before).empty());
  EXPECT_EQ(CountOf(run.Output, kAppDone), 1u) << run.Output;
}

TEST_F(InstallerRoads, ATamperedReleaseEndsOnTheErrorPageNamingTheSignatureFailure) {
  const PublishedRelease release = host_.Publish(Release(1));
  host_.TamperManifest(release.ReleaseKey);
  const fs::path out = dir_.Path() / "tampered.out";
  const pid_t pid = TolvarTest::StartProgram(installer_, {}, out);
  const std::string shown = "The error page shows: ";
  const bool on_error_page = WaitUntil([&] { return Log().find(shown) != std::string::npos; }, kRunLimit);
  // The error page waits for its Close button: the test closes the process.
  ::kill(pid, SIGKILL);
  TolvarTest::WaitForProgram(pid);
  ASSERT_TRUE(on_error_page) << Output(out) << Log();
  const std::string log = Log();
  const std::string line = log.substr(log.find(shown), log.find('\n', log.find(shown)) - log.find(shown));
  EXPECT_NE(line.find(TolvarExpress::Abstractions::SignatureFailedPrefix), std::string::npos) << line;
  EXPECT_NE(line.find(TolvarExpress::Crypto::ReleaseSignatureDetail), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(root_ / "app")) << "nothing was installed from a release that failed its check";
  EXPECT_EQ(Output(out).find("sample-app["), std::string::npos);
}

// Release 2 offers a newer installer: the running one downloads it, swaps it
// into its own place and starts it; the successor installs release 2 and
// launches the application.
TEST_F(InstallerRoads, SelfUpdateStartsTheSuccessorWhichFinishesTheJob) {
  host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  // The successor: the same program with a marker after its end, which an
  // executable's loader ignores.
  const std::string marker = "\nsuccessor-2.0.0\n";
  const std::string successor = TolvarTest::ReadFileText(kInstallerProgram) + marker;
  host_.Publish(Release(2, "2.0.0", successor));

  const InstallerRun run = Run();
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  const std::string installed = TolvarTest::ReadFileText(installer_);
  EXPECT_TRUE(installed.size() == successor.size() && installed.ends_with(marker)) << "the successor is in place";
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 2\n");
  EXPECT_EQ(State().BootstrapperVersion, "2.0.0");
  // Two processes wrote this run's log: the first one up to the relaunch,
  // then its successor from its own start to the application's launch.
  EXPECT_EQ(CountOf(run.Log, kStarting), 2u) << run.Log;
  const auto second_start = run.Log.rfind(kStarting);
  EXPECT_EQ(run.Log.find(kLaunched), run.Log.find(kLaunched, second_start)) << "only the successor launches: "
                                                                            << run.Log;
  EXPECT_EQ(CountOf(run.Output, kAppDone), 1u) << run.Output;
}

// A first install started from a download folder: Install pressed on the
// welcome page installs and launches the application and leaves the installer
// at its place, where both desktop entries find it; started from there it
// takes the in-place road.
TEST_F(InstallerRoads, TheWelcomeRoadPutsTheInstallerWhereItsDesktopEntriesRunIt) {
  host_.Publish(Release(1));
  const fs::path downloads = dir_.Path() / "Downloads";
  fs::create_directories(downloads);
  fs::copy_file(kInstallerProgram, downloads / "quarn-installer");
  fs::permissions(downloads / "quarn-installer", fs::perms(0755));
  fs::remove(installer_);
  {
    TolvarTest::ScopedEnv press("QUARN_TEST_PRESS_INSTALL", "1");
    const InstallerRun run = Run(1, {}, downloads / "quarn-installer");
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Log.find("Placed the installer"), std::string::npos) << run.Log;
  }
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 1\n");
  for (const fs::path& entry : {home_.Path() / ".local/share/applications/quarn-url-handler.desktop",
                               home_.Path() / ".config/autostart/quarn-installer.desktop"}) {
    SCOPED_TRACE(entry.string());
    ASSERT_TRUE(fs::exists(entry));
    const fs::path target = ExecTarget(entry);
    EXPECT_EQ(target, installer_);
    EXPECT_EQ(::access(target.c_str(), X_OK), 0);
    EXPECT_EQ(TolvarTest::ReadFileText(target), TolvarTest::ReadFileText(kInstallerProgram));
  }
  const InstallerRun placed = Run();
  EXPECT_EQ(placed.ExitCode, 0) << placed.Output;
  EXPECT_NE(placed.Log.find("Nothing to do"), std::string::npos) << placed.Log;
  EXPECT_EQ(placed.Log.find(kFirstFrame), std::string::npos) << "the placed copy runs in place: " << placed.Log;
}

// HOME reached through a symbolic link: the installer still runs in place,
// finds the running application, stops it, and exactly one copy of the
// application runs afterwards.
TEST_F(InstallerRoads, ThroughALinkedHomeTheRunningApplicationIsFoundAndStopped) {
  const fs::path linked = dir_.Path() / "linked-home";
  fs::create_directory_symlink(home_.Path(), linked);
  TolvarTest::ScopedEnv home("HOME", linked.string());
  const fs::path program = linked / ".local/share/Quarn/quarn-installer";
  stay_ = "--stay-ms=120000";
  host_.Publish(Release(1));
  ASSERT_EQ(Run(0, {}, program).ExitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return AppProcesses().size() == 1; }, kRunLimit)) << Log();
  const int first = AppProcesses().front();

  host_.Publish(Release(2));
  const InstallerRun run = Run(0, {}, program);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Log.find("Found the application running"), std::string::npos) << run.Log;
  EXPECT_EQ(run.Log.find(kFirstFrame) == std::string::npos, false) << "an update shows its window";
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 2\n");
  EXPECT_TRUE(WaitUntil([&] { const auto now = AppProcesses(); return now.size() == 1 && now.front() != first; },
                        kRunLimit))
      << "exactly one application, the new one: " << testing::PrintToString(AppProcesses());
}

// A pid file left behind, whose id now names an unrelated program: the URL is
// not taken for delivered; the installer goes on and launches the
// application, which finds the URL in its mailbox. The log never holds the
// URL's token.
TEST_F(InstallerRoads, AStalePidFileDoesNotSwallowTheUrl) {
  host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  const pid_t unrelated = TolvarTest::StartProgram("/bin/sleep", {"120"}, dir_.Path() / "sleep.out");
  started_.push_back(unrelated);
  TolvarTest::WriteFileText(root_ / ".tolvar/app.pid", std::to_string(unrelated) + "\n");

  const std::string url = "quarn://open/item?token=s3cr3t-value";
  const InstallerRun run = Run(1, {url});
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("URL from the mailbox: " + url), std::string::npos) << run.Output;
  EXPECT_NE(run.Log.find("quarn://open/item?..."), std::string::npos) << run.Log;
  EXPECT_EQ(Log().find("s3cr3t"), std::string::npos) << Log();
  EXPECT_EQ(::kill(unrelated, 0), 0) << "the unrelated program was left alone";
}

// An installer whose program lies in the install root (here one working on
// another home) is never taken for the application by an update there.
TEST_F(InstallerRoads, AnUpdateNeverStopsAnotherInstaller) {
  stay_ = "--stay-ms=120000";
  host_.Publish(Release(1));
  ASSERT_EQ(Run(0).ExitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return AppProcesses().size() == 1; }, kRunLimit)) << Log();

  TolvarTest::TempDir other_home;
  pid_t other = -1;
  {
    TolvarTest::ScopedEnv home("HOME", other_home.Path().string());
    other = TolvarTest::StartProgram(installer_, {}, dir_.Path() / "other.out");
  }
  started_.push_back(other);
  const fs::path other_logs = other_home.Path() / ".local/share/Quarn/logs";
  auto other_log = [&] {
    std::string text;
    if (fs::exists(other_logs))
      for (const auto& entry : fs::directory_iterator(other_logs)) text += TolvarTest::ReadFileText(entry.path());
    return text;
  };
  ASSERT_TRUE(WaitUntil([&] { return other_log().find(kFirstFrame) != std::string::npos; }, kRunLimit))
      << other_log();

  host_.Publish(Release(2));
  const InstallerRun run = Run(0);
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 2\n");
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other installer was stopped";
}

// An install root the user cannot write: the single-instance lock cannot be
// opened, which is reported at once (standard error, then the error page)
// instead of being taken for another installer and ending silently.
TEST_F(InstallerRoads, AReadOnlyRootIsReportedNotTakenForASecondInstaller) {
  host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  const fs::path outputs = dir_.Path() / "outputs";
  fs::create_directories(outputs);
  fs::permissions(outputs, fs::perms(0777));
  const fs::path out = outputs / "read-only.out";
  TolvarTest::WriteFileText(out, "");
  fs::permissions(out, fs::perms(0666));
  for (const fs::path& folder : {dir_.Path(), home_.Path()}) fs::permissions(folder, fs::perms(0755));
  auto set_modes = [&](bool writable) {
    for (const auto& entry : fs::recursive_directory_iterator(home_.Path())) {
      if (entry.is_symlink()) continue;
      const bool folder = entry.is_directory();
      ::chmod(entry.path().c_str(), writable ? (folder ? 0755 : 0644) : (folder ? 0555 : 0444));
    }
    ::chmod(installer_.c_str(), writable ? 0755 : 0555);
  };
  set_modes(false);
  const std::string prefix = "quarn-installer: cannot start: ";
  const int code = TolvarTest::RunWithoutFilePrivileges([&] {
    const pid_t pid = TolvarTest::StartProgram(installer_, {}, out);
    const bool reported = WaitUntil([&] { return Output(out).find(prefix) != std::string::npos; }, kRunLimit);
    // Still running: the window shows the error page.
    const bool running = ::waitpid(pid, nullptr, WNOHANG) == 0;
    ::kill(pid, SIGKILL);
    TolvarTest::WaitForProgram(pid);
    return reported && running ? 0 : 1;
  });
  set_modes(true);
  if (code == TolvarTest::kNoUnprivilegedChild) GTEST_SKIP() << "no unprivileged child available";
  const std::string output = Output(out);
  EXPECT_EQ(code, 0) << output;
  const std::string line = output.substr(output.find(prefix), output.find('\n', output.find(prefix)) - output.find(prefix));
  EXPECT_NE(line.find("single-instance.lock"), std::string::npos) << line;
  EXPECT_NE(line.find("Permission denied"), std::string::npos) << line;
}

// No display: one line on standard error names the cause and the log, and
// the exit code says the installer could not start.
TEST_F(InstallerRoads, WithoutADisplayOneLineSaysWhyAndTheExitCodeIsOne) {
  host_.Publish(Release(1));
  TolvarTest::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  TolvarTest::ScopedEnv display("DISPLAY", std::nullopt);
  TolvarTest::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const InstallerRun run = Run(0);
  EXPECT_EQ(run.ExitCode, 1) << run.Output;
  const std::string prefix = "quarn-installer: cannot open its window: ";
  EXPECT_EQ(run.Output.rfind(prefix, 0), 0u) << run.Output;
  EXPECT_EQ(CountOf(run.Output, "\n"), 1u) << run.Output;
  EXPECT_NE(run.Output.find("display"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("(log: " + (root_ / "logs").string()), std::string::npos) << run.Output;
  EXPECT_NE(run.Log.find("The window cannot be opened"), std::string::npos) << run.Log;
}

}  // namespace
