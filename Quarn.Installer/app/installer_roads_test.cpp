// The installer binary on each road a user meets, against a signed release
// served by nginx on 127.0.0.1: a first install, an update, a start with
// nothing to do, a tampered release and a self-update of the installer. Each
// run is the installer started from its install location in a throwaway
// home under Qt's offscreen platform, as a user would start it; the program
// is installer_testhelper (the installer's own start-up, pinned to the test
// host's key and served tree).

#include <signal.h>
#include <sys/prctl.h>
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
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Quarn.Installer/Tolvar/launch_start_info.hpp"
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
// An application that starts a program as its child and waits to be killed.
const fs::path kParentApplication = fs::path(TOLVAR_TESTHELPER_DIR) / "app_process_testhelper";
// One package update of an install root, killed at a point of its commit.
const fs::path kUpdateCrashProgram = fs::path(TOLVAR_TESTHELPER_DIR) / "update_crash_testhelper";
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

// While it lives, processes orphaned below this one become its children, so
// it can wait for a program whose parent was killed.
class ScopedSubreaper {
 public:
  ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
};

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
    env_.push_back(std::make_unique<TolvarTest::ScopedEnv>("HOME", home_path_.string()));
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

  // Where run number `run` (from 1) and the applications it launched print.
  fs::path OutputFile(int run) const { return dir_.Path() / ("run-" + std::to_string(run) + ".out"); }

  std::string Output(const fs::path& file) const {
    return fs::exists(file) ? TolvarTest::ReadFileText(file) : std::string();
  }

  // Starts the installer (in place unless program says otherwise), runs
  // while_running, waits for the installer to end and for as many launched
  // applications to finish.
  InstallerRun Run(std::size_t app_runs = 1, const std::vector<std::string>& arguments = {},
                   const fs::path& program = {}, const std::function<void()>& while_running = {}) {
    const fs::path out = OutputFile(++runs_);
    const std::size_t log_before = Log().size();
    pid_t pid = TolvarTest::StartProgram(program.empty() ? installer_ : program, arguments, out);
    if (while_running) while_running();
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kRunLimit);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the installer did not end:\n" << Output(out) << Log().substr(log_before);
    }
    if (ended && app_runs > 0) {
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

  // A copy of the installer program in the user's download folder.
  fs::path DownloadedInstaller() const {
    const fs::path download = home_path_ / "Downloads/quarn-installer";
    fs::create_directories(download.parent_path());
    fs::copy_file(kInstallerProgram, download, fs::copy_options::overwrite_existing);
    fs::permissions(download, fs::perms(0755));
    return download;
  }

  // A first install started from the download folder: the welcome page is
  // up, the download is deleted when download_deleted says so, then Install
  // is pressed. The application is installed and launched, and the installer
  // is left at its place, where both desktop entries find it; started from
  // there it takes the in-place road.
  void WelcomeRoadPutsTheInstallerInPlace(bool download_deleted) {
    host_.Publish(Release(1));
    const fs::path download = DownloadedInstaller();
    fs::remove(installer_);
    const fs::path go = dir_.Path() / "press-install";
    const std::size_t frames_before = CountOf(Log(), kFirstFrame);
    {
      TolvarTest::ScopedEnv press("QUARN_TEST_PRESS_INSTALL", go.string());
      const InstallerRun run = Run(1, {}, download, [&] {
        EXPECT_TRUE(WaitUntil([&] { return CountOf(Log(), kFirstFrame) > frames_before; }, kRunLimit)) << Log();
        if (download_deleted) fs::remove(download);
        TolvarTest::WriteFileText(go, "");
      });
      EXPECT_EQ(run.ExitCode, 0) << run.Output;
      EXPECT_NE(run.Log.find("Placed the installer"), std::string::npos) << run.Log;
      EXPECT_EQ(run.Log.find("The error page shows"), std::string::npos) << run.Log;
    }
    EXPECT_EQ(fs::exists(download), !download_deleted);
    EXPECT_EQ(Installed("app/share/notes.txt"), "release 1\n");
    ExpectDesktopEntriesRunTheInstallerInPlace();
  }

  // Both desktop entries run the installer at its place, which is the
  // installer program byte for byte; started there, with nothing to do, it
  // takes the in-place road.
  void ExpectDesktopEntriesRunTheInstallerInPlace() {
    for (const fs::path& entry : {home_path_ / ".local/share/applications/quarn-url-handler.desktop",
                                 home_path_ / ".config/autostart/quarn-installer.desktop"}) {
      SCOPED_TRACE(entry.string());
      ASSERT_TRUE(fs::exists(entry));
      const fs::path target = ExecTarget(entry);
      EXPECT_EQ(target, installer_);
      EXPECT_EQ(::access(target.c_str(), X_OK), 0);
      EXPECT_TRUE(TolvarTest::ReadFileText(target) == TolvarTest::ReadFileText(kInstallerProgram));
    }
    const InstallerRun placed = Run();
    EXPECT_EQ(placed.ExitCode, 0) << placed.Output;
    EXPECT_NE(placed.Log.find("Nothing to do"), std::string::npos) << placed.Log;
    EXPECT_EQ(placed.Log.find(kFirstFrame), std::string::npos) << "the placed copy runs in place: " << placed.Log;
  }

  // Waits for the launched applications that were handed to this process
  // (the ids they printed), so none is left unreaped.
  static void ReapApplications(const std::string& output) {
    const std::regex printed(R"(sample-app\[(\d+)\])");
    std::set<int> pids;
    for (std::sregex_iterator it(output.begin(), output.end(), printed), end; it != end; ++it)
      pids.insert(std::stoi((*it)[1]));
    for (int pid : pids) ::waitpid(pid, nullptr, 0);
  }

  std::string stay_ = "--stay-ms=200";
  std::vector<pid_t> started_;
  TolvarTest::TempDir dir_;
  TolvarTest::TempDir home_;
  fs::path home_path_ = home_.Path();
  fs::path root_ = home_path_ / ".local/share/Quarn";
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

TEST_F(InstallerRoads, TheWelcomeRoadPutsTheInstallerWhereItsDesktopEntriesRunIt) {
  WelcomeRoadPutsTheInstallerInPlace(/*download_deleted=*/false);
}

// The download deleted while the welcome page is up: the installer still
// copies itself, from the program it runs, not from the path it came from.
TEST_F(InstallerRoads, ADownloadDeletedWhileTheInstallerRunsIsStillPlaced) {
  WelcomeRoadPutsTheInstallerInPlace(/*download_deleted=*/true);
}

// A home below a folder whose name ends in ".app": on Linux that is no
// application bundle, so the installer's place is still the install root's
// installer file.
class InstallerRoadsUnderAnAppFolder : public InstallerRoads {
 protected:
  InstallerRoadsUnderAnAppFolder() {
    home_path_ = home_.Path() / "srv/work.app/ada";
    root_ = home_path_ / ".local/share/Quarn";
    installer_ = root_ / "quarn-installer";
  }
};

TEST_F(InstallerRoadsUnderAnAppFolder, TheWelcomeRoadPutsTheInstallerAtTheInstallRoot) {
  WelcomeRoadPutsTheInstallerInPlace(/*download_deleted=*/false);
}

// A placed and recorded installer is replaced only by the self-updater: an
// older copy started from the download folder installs nothing over it, and
// the next start in place still runs the newer one.
TEST_F(InstallerRoads, AnOlderDownloadNeverReplacesThePlacedInstaller) {
  const std::string newer = TolvarTest::ReadFileText(kInstallerProgram) + "\ninstaller-1.1.0\n";
  TolvarTest::WriteFileText(installer_, newer);
  fs::permissions(installer_, fs::perms(0755));
  host_.Publish(Release(1, "1.1.0"));
  ASSERT_EQ(Run().ExitCode, 0);
  ASSERT_EQ(State().BootstrapperVersion, "1.1.0");

  const fs::path older = DownloadedInstaller();
  {
    TolvarTest::ScopedEnv press("QUARN_TEST_PRESS_INSTALL", "1");
    const InstallerRun run = Run(1, {}, older);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(run.Log.find("Placed the installer"), std::string::npos) << run.Log;
  }
  EXPECT_TRUE(TolvarTest::ReadFileText(installer_) == newer) << "the older download replaced the placed installer";
  EXPECT_EQ(State().BootstrapperVersion, "1.1.0");

  const InstallerRun in_place = Run();
  EXPECT_EQ(in_place.ExitCode, 0) << in_place.Output;
  EXPECT_TRUE(TolvarTest::ReadFileText(installer_) == newer);
}

// The placed installer of the recorded version (also the channel's offer),
// damaged: cut short, it can no longer run, and no self-update mends it while
// the offer stays the same. The same version started from the download folder
// puts its own bytes back, so both desktop entries work again.
TEST_F(InstallerRoads, ACopyOfTheRecordedVersionMendsADamagedInstallerInPlace) {
  host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  ASSERT_EQ(State().BootstrapperVersion, "1.0.0");
  fs::resize_file(installer_, 4096);

  const fs::path download = DownloadedInstaller();
  {
    TolvarTest::ScopedEnv press("QUARN_TEST_PRESS_INSTALL", "1");
    const InstallerRun run = Run(1, {}, download);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Log.find("Placed the installer"), std::string::npos) << run.Log;
  }
  EXPECT_TRUE(TolvarTest::ReadFileText(installer_) == TolvarTest::ReadFileText(kInstallerProgram))
      << "the damaged installer is still in place";
  EXPECT_EQ(State().BootstrapperVersion, "1.0.0");
  ExpectDesktopEntriesRunTheInstallerInPlace();
}

// An application that starts the installer itself ("Update now"): the
// installer, its descendant, stops the application but never itself, installs
// release 2, launches the application and ends normally.
TEST_F(InstallerRoads, AnInstallerStartedByTheApplicationStopsItAndFinishesTheUpdate) {
  host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  host_.Publish(Release(2));
  const fs::path application = root_ / "tools/updater-app";
  fs::create_directories(application.parent_path());
  fs::copy_file(kParentApplication, application);

  // Once the application is gone the installer is handed to this process,
  // which can then read how it ended.
  ScopedSubreaper subreaper;
  const fs::path ready = dir_.Path() / "application.ready";
  const fs::path out = dir_.Path() / "application.out";
  const pid_t app = TolvarTest::StartProgram(application, {ready.string(), "parent-of", installer_.string()}, out);
  const bool started = WaitUntil([&] { return fs::exists(ready); }, kRunLimit);
  const pid_t installer = started ? std::stoi(TolvarTest::ReadFileText(ready)) : -1;
  int status = 0;
  const bool ended =
      started && WaitUntil([&] { return ::waitpid(installer, &status, WNOHANG) == installer; }, kRunLimit);
  if (!ended) {
    if (installer > 0) ::kill(installer, SIGKILL);
    ::kill(app, SIGKILL);
  }
  EXPECT_EQ(TolvarTest::WaitForProgram(app), 128 + SIGKILL) << "the application was stopped";
  if (!ended && installer > 0) ::waitpid(installer, &status, 0);
  ASSERT_TRUE(ended) << "the installer did not end: " << Output(out) << Log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the installer ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ": " << Log();
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 2\n");
  EXPECT_EQ(State().ReleaseSeq, 2);
  EXPECT_NE(Log().find("Stopping 1 application processes"), std::string::npos) << Log();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    EXPECT_TRUE(WaitUntil([&] { return CountOf(Output(out), kAppDone) == 1; }, kRunLimit)) << Output(out) << Log();
    ReapApplications(Output(out));
  }
}

// A URL given to an installer that updates itself: the first process hands
// it over; its successor, started with the other arguments, does not hand it
// over again, so the application reads it once.
TEST_F(InstallerRoads, AUrlReachesTheApplicationOnceAcrossASelfUpdate) {
  host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  host_.Publish(Release(2, "2.0.0", TolvarTest::ReadFileText(kInstallerProgram) + "\nsuccessor-2.0.0\n"));

  const std::string url = "quarn://login/callback?code=one-time";
  const std::string forwarded(Quarn::Tolvar::ForwardedAppFlag);
  const InstallerRun run = Run(1, {url, forwarded});
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(State().BootstrapperVersion, "2.0.0");
  EXPECT_EQ(CountOf(run.Log, kStarting), 2u) << "the installer updated itself: " << run.Log;
  EXPECT_EQ(CountOf(run.Output, "URL from the mailbox: "), 1u) << run.Output;
  EXPECT_NE(run.Output.find("URL from the mailbox: " + url), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("[" + forwarded + "]"), std::string::npos) << "the successor kept the other arguments: "
                                                                       << run.Output;
}

// An update killed in the middle of its commit, and a channel that then
// offers nothing new for the recorded release: the next start puts the tree
// back to one whole release before it launches the application.
TEST_F(InstallerRoads, AnUpdateKilledInItsCommitIsUndoneBeforeTheApplicationStarts) {
  const PublishedRelease first = host_.Publish(Release(1));
  ASSERT_EQ(Run().ExitCode, 0);
  ReleaseSpec spec = Release(2);
  TolvarTest::WriteFileText(spec.Packages.front().Folder / "share/added.txt", "new in release 2\n");
  const PublishedRelease second = host_.Publish(spec);
  host_.Restore(first);
  const fs::path manifest = dir_.Path() / "release-2.json";
  TolvarTest::WriteFileText(manifest, TolvarExpress::Manifests::TolvarJson::Serialize(second.Release));
  const auto killed = TolvarTest::RunProgram(
      kUpdateCrashProgram, {root_.string(), host_.Tree().string(), manifest.string(), "op:1"});
  ASSERT_EQ(killed.ExitCode, 128 + SIGKILL) << killed.Output;
  const TolvarExpress::State::InstallPaths paths(root_.string(), installer_.filename().string());
  ASSERT_FALSE(fs::is_empty(paths.JournalDir())) << "a transaction is pending";
  ASSERT_TRUE(Installed("app/share/notes.txt") == "release 2\n" || fs::exists(root_ / "app/share/added.txt"))
      << "part of release 2 is in place";

  const InstallerRun run = Run();
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 1\n");
  EXPECT_FALSE(fs::exists(root_ / "app/share/added.txt"));
  EXPECT_TRUE(!fs::exists(paths.JournalDir()) || fs::is_empty(paths.JournalDir()));
  EXPECT_EQ(State().ReleaseSeq, 1);
  const auto undone = run.Log.find("Rolling back interrupted transaction");
  ASSERT_NE(undone, std::string::npos) << run.Log;
  EXPECT_LT(undone, run.Log.find(kLaunched)) << "undone before the launch: " << run.Log;
  EXPECT_EQ(CountOf(run.Output, kAppDone), 1u) << run.Output;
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
  // Written before the program started: it took over the id of an
  // application that has gone.
  const fs::path pid_file = root_ / ".tolvar/app.pid";
  auto write_stale_pid_file = [&] {
    TolvarTest::WriteFileText(pid_file, std::to_string(unrelated) + "\n");
    TolvarTest::SetModifiedTime(pid_file, std::chrono::system_clock::now() - std::chrono::hours(1));
  };
  write_stale_pid_file();

  const std::string url = "quarn://open/item?token=s3cr3t-value";
  const InstallerRun run = Run(1, {url});
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("URL from the mailbox: " + url), std::string::npos) << run.Output;
  EXPECT_NE(run.Log.find("quarn://open/item?..."), std::string::npos) << run.Log;
  EXPECT_EQ(Log().find("s3cr3t"), std::string::npos) << Log();
  EXPECT_EQ(::kill(unrelated, 0), 0) << "the unrelated program was left alone";

  // Nor does an update stop it.
  write_stale_pid_file();
  host_.Publish(Release(2));
  const InstallerRun update = Run();
  EXPECT_EQ(update.ExitCode, 0) << update.Output;
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 2\n");
  EXPECT_EQ(update.Log.find("Stopping"), std::string::npos) << update.Log;
  EXPECT_EQ(::waitpid(unrelated, nullptr, WNOHANG), 0) << "the unrelated program was stopped";
}

// An application whose process is an interpreter: a launcher script run by
// the shell, or a Python program. Its executable lies outside the install
// root; it is the application because its pid file names it.
struct ScriptApplication {
  const char* Name;
  const char* File;  // under the package's bin folder
  const char* Text;
};

// Both keep the pid file (replaced by a rename, as the application does),
// print each URL they take from the mailbox, and run until stopped.
const ScriptApplication kScriptApplications[] = {
    {"Shell", "app.sh", R"(#!/bin/sh
control="$(cd "$(dirname "$0")/../.." && pwd)/.tolvar"
echo "script-app[$$]: running"
echo $$ > "$control/app.pid.new" && mv "$control/app.pid.new" "$control/app.pid"
while :; do
  if mv "$control/url-mailbox.txt" "$control/taken.$$" 2>/dev/null; then
    while IFS= read -r url; do echo "script-app[$$]: URL from the mailbox: $url"; done < "$control/taken.$$"
    rm -f "$control/taken.$$"
  fi
  sleep 0.05
done
)"},
    {"Python", "app.py", R"(#!/usr/bin/env python3
import os, time
control = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".tolvar")
def say(line):
    print(f"script-app[{os.getpid()}]: {line}", flush=True)
say("running")
with open(os.path.join(control, "app.pid.new"), "w") as f:
    f.write(f"{os.getpid()}\n")
os.replace(os.path.join(control, "app.pid.new"), os.path.join(control, "app.pid"))
taken = os.path.join(control, f"taken.{os.getpid()}")
while True:
    try:
        os.rename(os.path.join(control, "url-mailbox.txt"), taken)
    except FileNotFoundError:
        pass
    else:
        with open(taken) as f:
            for url in f.read().splitlines():
                say(f"URL from the mailbox: {url}")
        os.remove(taken)
    time.sleep(0.05)
)"},
};

class InstallerRoadsWithAScriptApplication : public InstallerRoads,
                                             public testing::WithParamInterface<ScriptApplication> {
 protected:
  // A release whose launch runs the script.
  ReleaseSpec ScriptRelease(int release) {
    ReleaseSpec spec = Release(release);
    const fs::path script = spec.Packages.front().Folder / "bin" / GetParam().File;
    TolvarTest::WriteFileText(script, GetParam().Text);
    fs::permissions(script, fs::perms(0755));
    spec.Launch = TolvarExpress::Manifests::LaunchSpec{std::string("app/bin/") + GetParam().File, {}};
    return spec;
  }

  // The ids of the running instances: processes whose command line names
  // the installed script.
  std::vector<int> Instances() const {
    const std::string script = (root_ / "app/bin" / GetParam().File).string();
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string command_line;
      try {
        command_line = TolvarTest::ReadFileText(entry.path() / "cmdline");
      } catch (...) {
        continue;
      }
      if (command_line.find(script) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  }

  void TearDown() override {
    for (int pid : Instances()) ::kill(pid, SIGKILL);
    InstallerRoads::TearDown();
  }
};

// A URL start while the application runs hands the URL over once and starts
// nothing; an update stops the running instance and ends with exactly one.
TEST_P(InstallerRoadsWithAScriptApplication, IsHandedTheUrlAndStoppedForAnUpdate) {
  host_.Publish(ScriptRelease(1));
  const InstallerRun install = Run(0);
  ASSERT_EQ(install.ExitCode, 0) << install.Output;
  const fs::path app_output = OutputFile(runs_);
  ASSERT_TRUE(
      WaitUntil([&] { return Instances().size() == 1 && fs::exists(root_ / ".tolvar/app.pid"); }, kRunLimit))
      << Output(app_output) << Log();
  const int first = Instances().front();

  const std::string url = "quarn://open/item?id=41";
  const InstallerRun handed = Run(0, {url});
  EXPECT_EQ(handed.ExitCode, 0) << handed.Output;
  EXPECT_NE(handed.Log.find("Handed quarn://open/item?... to the running application"), std::string::npos)
      << handed.Log;
  EXPECT_EQ(handed.Log.find(kStarting), std::string::npos) << "the installer went on: " << handed.Log;
  EXPECT_EQ(handed.Log.find(kLaunched), std::string::npos) << handed.Log;
  const std::string taken = "URL from the mailbox: " + url;
  EXPECT_TRUE(WaitUntil([&] { return CountOf(Output(app_output), taken) == 1; }, kRunLimit))
      << Output(app_output);
  EXPECT_EQ(Instances(), std::vector<int>{first}) << "a second instance was started";

  host_.Publish(ScriptRelease(2));
  const InstallerRun update = Run(0);
  EXPECT_EQ(update.ExitCode, 0) << update.Output;
  EXPECT_NE(update.Log.find("Stopping 1 application processes"), std::string::npos) << update.Log;
  EXPECT_EQ(Installed("app/share/notes.txt"), "release 2\n");
  EXPECT_EQ(CountOf(update.Log, kLaunched), 1u) << update.Log;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto now = Instances();
        return now.size() == 1 && now.front() != first;
      },
      kRunLimit))
      << "exactly one instance, the new one: " << testing::PrintToString(Instances())
      << Output(OutputFile(runs_));
  EXPECT_EQ(CountOf(Output(app_output), taken), 1u) << Output(app_output);
}

INSTANTIATE_TEST_SUITE_P(Interpreters, InstallerRoadsWithAScriptApplication,
                         testing::ValuesIn(kScriptApplications),
                         [](const testing::TestParamInfo<ScriptApplication>& info) {
                           return info.param.Name;
                         });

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
