#include "Quarn.Installer/Tolvar/tolvar_bootstrapper.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <thread>

#include "Quarn.Installer/Tolvar/launch_start_info.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/staging_area.hpp"
#include "engine/transaction/transaction_runner.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using Quarn::Tolvar::TolvarBootstrapper;
using namespace TolvarExpress;

Manifests::BootstrapperManifest OfferedBootstrapper(std::string version) {
  Manifests::BootstrapperManifest manifest;
  manifest.Channel = "stable";
  manifest.Version = std::move(version);
  return manifest;
}

Manifests::PackageRef Package(std::string name, std::string version) {
  Manifests::PackageRef ref;
  ref.Name = std::move(name);
  ref.Version = std::move(version);
  ref.Manifest.Key = "k";
  ref.Manifest.Hash = std::string(64, 'a');
  return ref;
}

class BootstrapperFixture : public ::testing::Test {
 protected:
  TolvarBootstrapper Make(std::optional<Manifests::BootstrapperManifest> bootstrapper,
                          std::vector<Manifests::PackageRef> packages = {},
                          std::optional<std::string> executable = std::nullopt, std::string own_version = "1.0.0") {
    if (!executable) executable = program_.string();
    if (executable->empty()) executable.reset();
    Engine::ResolvedRelease resolved;
    resolved.Release.Channel = "stable";
    resolved.Release.ReleaseSeq = 1;
    resolved.Release.Packages = std::move(packages);
    resolved.Bootstrapper = std::move(bootstrapper);
    return TolvarBootstrapper(std::move(resolved), paths_,
                              {{"/opt/quarn-installer"}, std::move(executable), "", std::move(own_version)}, nullptr,
                              nullptr);
  }

  void Record(const std::string& bootstrapper_version,
              std::map<std::string, std::string> installed = {}) {
    paths_.EnsureControlDirs();
    Manifests::LocalInstallState state;
    state.BootstrapperVersion = bootstrapper_version;
    for (const auto& [name, version] : installed)
      state.Packages.Set(name, Manifests::InstalledPackage{name, version, std::string(64, 'a'), std::nullopt});
    State::StateStore(paths_).Write(state);
  }

  std::string RecordedBootstrapper() const { return State::StateStore(paths_).Read().BootstrapperVersion; }

  // The installer the user started, from a download folder.
  fs::path Program() {
    TolvarTest::WriteFileText(downloads_.Path() / "quarn-installer", "installer program");
    return downloads_.Path() / "quarn-installer";
  }

  TolvarTest::TempDir root_;
  State::InstallPaths paths_{root_.Path().string(), "quarn-installer"};
  TolvarTest::TempDir downloads_;
  fs::path program_ = Program();
};

// A first run records the bootstrapper the user started; anything already
// recorded, or nothing to record, leaves the install state alone.
TEST_F(BootstrapperFixture, AFirstRunRecordsTheOfferedBootstrapper) {
  Make(OfferedBootstrapper("1.2.0")).EnsureBootstrapperInstalled();
  EXPECT_EQ(RecordedBootstrapper(), "1.2.0");
  // ... and puts the installer it runs at the bootstrapper location.
  EXPECT_EQ(TolvarTest::ReadFileText(paths_.BootstrapperExe()), "installer program");

  // Another copy started from the download folder later (an older one, say)
  // leaves the placed and recorded installer alone.
  TolvarTest::WriteFileText(program_, "older installer program");
  Make(OfferedBootstrapper("2.0.0")).EnsureBootstrapperInstalled();
  EXPECT_EQ(RecordedBootstrapper(), "1.2.0") << "a recorded version is kept";
  EXPECT_EQ(TolvarTest::ReadFileText(paths_.BootstrapperExe()), "installer program");

  // The placed installer deleted by hand, the record left: the copy that
  // fills the place is recorded with its own version, so an offer newer than
  // that copy still replaces it.
  fs::remove(paths_.BootstrapperExe());
  Make(OfferedBootstrapper("2.0.0"), {}, std::nullopt, "1.1.0").EnsureBootstrapperInstalled();
  EXPECT_EQ(TolvarTest::ReadFileText(paths_.BootstrapperExe()), "older installer program");
  EXPECT_EQ(RecordedBootstrapper(), "1.1.0") << "the record names the copy in place";

  // That installer damaged in place: a copy of the recorded version puts its
  // bytes back and leaves the record as it is.
  fs::resize_file(paths_.BootstrapperExe(), 5);
  Make(OfferedBootstrapper("2.0.0"), {}, std::nullopt, "1.1.0").EnsureBootstrapperInstalled();
  EXPECT_EQ(TolvarTest::ReadFileText(paths_.BootstrapperExe()), "older installer program");
  EXPECT_EQ(RecordedBootstrapper(), "1.1.0");
}

TEST_F(BootstrapperFixture, NothingIsRecordedWithoutAManifestOrAnExecutable) {
  Make(std::nullopt).EnsureBootstrapperInstalled();
  EXPECT_FALSE(fs::exists(paths_.StateFile()));
  EXPECT_TRUE(fs::is_directory(paths_.ControlDir()));

  TolvarTest::TempDir other;
  State::InstallPaths other_paths(other.Path().string(), "quarn-installer");
  paths_ = other_paths;
  Make(OfferedBootstrapper("1.2.0"), {}, "").EnsureBootstrapperInstalled();
  EXPECT_FALSE(fs::exists(other_paths.ControlDir())) << "no executable path: nothing is touched";
}

TEST_F(BootstrapperFixture, NeedsWorkWhenAPackageOrTheBootstrapperDiffers) {
  struct Case {
    const char* name;
    std::string recorded_bootstrapper;
    std::map<std::string, std::string> installed;
    std::optional<std::string> offered_bootstrapper;
    std::vector<Manifests::PackageRef> packages;
    bool needs_work;
  };
  const Case cases[] = {
      {"everything as recorded", "1.0.0", {{"app", "1.0.0"}}, "1.0.0", {Package("app", "1.0.0")}, false},
      {"bootstrapper version in other case", "1.0.0-RC", {}, "1.0.0-rc", {}, false},
      {"a newer package", "1.0.0", {{"app", "1.0.0"}}, "1.0.0", {Package("app", "1.0.1")}, true},
      {"a package not installed", "1.0.0", {}, "1.0.0", {Package("app", "1.0.0")}, true},
      {"an installed package the release dropped", "1.0.0", {{"old", "1.0.0"}}, "1.0.0", {}, true},
      {"another bootstrapper offered", "1.0.0", {}, "1.1.0", {}, true},
      {"no bootstrapper manifest", "1.0.0", {{"app", "1.0.0"}}, std::nullopt, {Package("app", "1.0.0")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record(c.recorded_bootstrapper, c.installed);
    std::optional<Manifests::BootstrapperManifest> offered;
    if (c.offered_bootstrapper) offered = OfferedBootstrapper(*c.offered_bootstrapper);
    EXPECT_EQ(Make(offered, c.packages).NeedsWork(), c.needs_work);
  }
}

// Records the self-update steps a run asks for.
class RecordingUpdater final : public Engine::IBootstrapperUpdater {
 public:
  void CleanupOld() override { Steps.push_back("cleanup"); }
  void Prepare(const Manifests::ArtifactRef& artifact, const Engine::UpdateProgressSink&, std::stop_token) override {
    Steps.push_back("prepare " + artifact.Key);
  }
  void Swap() override { Steps.push_back("swap"); }
  int Relaunch(Abstractions::IProcessRunner&, const std::vector<std::string>& arguments) override {
    std::string line = "relaunch";
    for (const auto& argument : arguments) line += " " + argument;
    Steps.push_back(line);
    return 4242;
  }
  std::vector<std::string> Steps;
};

// A newer installer on offer: the run replaces this one and relaunches it
// with the installer's own arguments, the program path and the URLs of the
// application's scheme left out (this process handed its URL over already,
// and a start hands over one URL at most), and records the new version.
TEST_F(BootstrapperFixture, ARunRelaunchesANewerInstallerWithTheSameArguments) {
  Record("1.0.0");
  auto offered = OfferedBootstrapper("2.0.0");
  offered.Full = Manifests::ArtifactRef{"bootstrapper/2.0.0/bootstrapper", std::string(64, 'b'), 10};
  Engine::ResolvedRelease resolved;
  resolved.Release.Channel = "stable";
  resolved.Bootstrapper = offered;
  auto updater = std::make_shared<RecordingUpdater>();
  TolvarBootstrapper bootstrapper(std::move(resolved), paths_,
                                  {{"/opt/quarn-installer", "--beta", "QUARN://open/item?code=7", "app://open",
                                    "quarn://second"},
                                   "/opt/quarn-installer"},
                                  updater, nullptr);
  EXPECT_EQ(bootstrapper.Run(nullptr), Engine::BootstrapOutcome::Relaunched);
  EXPECT_EQ(updater->Steps, (std::vector<std::string>{"cleanup", "prepare bootstrapper/2.0.0/bootstrapper", "swap",
                                                      "relaunch --beta app://open"}));
  EXPECT_EQ(RecordedBootstrapper(), "2.0.0");
  EXPECT_FALSE(fs::exists(paths_.LockFile())) << "the lock is let go for the successor";
}

// An update interrupted in its commit: the recovery rolls the tree back to
// the recorded release under the install lock, and lets the lock go.
TEST_F(BootstrapperFixture, RecoverPendingUndoesAnInterruptedCommit) {
  Record("1.0.0");
  const fs::path notes = root_.Path() / "app/notes.txt";
  TolvarTest::WriteFileText(notes, "release 1\n");
  Transaction::StagingArea staging(paths_, "txn-interrupted");
  const std::string release2 = "release 2\n";
  staging.WriteStaged("notes", std::as_bytes(std::span(release2.data(), release2.size())));
  Transaction::TransactionJournal journal;
  journal.Id = "txn-interrupted";
  journal.TargetReleaseSeq = 2;
  Transaction::TxnOp replace;
  replace.Kind = Transaction::TxnOpKind::ReplaceFile;
  replace.TargetPath = notes.string();
  replace.StagedPath = staging.StagePathFor("notes");
  replace.BackupPath = staging.BackupPathFor("notes");
  journal.Operations.push_back(replace);
  journal.NewState.ReleaseSeq = 2;
  Transaction::TransactionRunner runner(paths_, State::StateStore(paths_));
  runner.CrashHook = [](const std::string& label) {
    if (label == Transaction::CrashPointOpsApplied) throw std::runtime_error("killed");
  };
  ASSERT_THROW(runner.Commit(journal), std::runtime_error);
  ASSERT_EQ(TolvarTest::ReadFileText(notes), release2);

  Make(OfferedBootstrapper("1.0.0")).RecoverPending();
  EXPECT_EQ(TolvarTest::ReadFileText(notes), "release 1\n");
  EXPECT_TRUE(fs::is_empty(paths_.JournalDir()));
  EXPECT_EQ(State::StateStore(paths_).Read().ReleaseSeq, 0);
  EXPECT_FALSE(fs::exists(paths_.LockFile())) << "the install lock was let go";
}

// Empty once the process is gone (reading an exiting process's command line
// fails).
std::string CommandLineOf(int pid) {
  try {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

bool Running(int pid) { return ::kill(pid, 0) == 0 && CommandLineOf(pid).find("sample-app") != std::string::npos; }

// The road's last two steps on a real installed program: the launch starts it
// from under the root with the release's arguments and the forwarded flag, it
// announces itself in the pid file, and a later stop ends it and clears the
// pid file.
TEST_F(BootstrapperFixture, LaunchesTheInstalledProgramAndStopsItAgain) {
  fs::create_directories(root_ / "app");
  fs::copy_file(SAMPLE_APP_PATH, root_ / "app" / "sample-app");
  paths_.EnsureControlDirs();
  Engine::ResolvedRelease resolved;
  resolved.Release.Launch = Manifests::LaunchSpec{"app/sample-app", {"--stay-ms=600000"}, std::nullopt};
  TolvarBootstrapper bootstrapper(std::move(resolved), paths_,
                                  {{"/opt/quarn-installer", std::string(Quarn::Tolvar::ForwardedAppFlag)}, std::nullopt},
                                  nullptr, nullptr);

  int pid = Abstractions::SystemProcessRunner::Instance()->Start(bootstrapper.BuildLaunchStartInfo());
  ASSERT_GT(pid, 0);
  fs::path pid_file = fs::path(paths_.ControlDir()) / "app.pid";
  // The program stays until it is stopped below, however slow the machine.
  ASSERT_TRUE(TolvarTest::WaitUntil([&] { return fs::exists(pid_file); }));
  EXPECT_EQ(CommandLineOf(pid), (root_ / "app" / "sample-app").string() + " --stay-ms=600000 " +
                                    std::string(Quarn::Tolvar::ForwardedAppFlag) + " ");

  bootstrapper.StopRunningApp();
  EXPECT_FALSE(Running(pid));
  EXPECT_FALSE(fs::exists(pid_file));
}

}  // namespace
