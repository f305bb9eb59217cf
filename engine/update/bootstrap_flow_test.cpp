#include "engine/update/bootstrap_flow.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/local_content_source.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/locking/install_lock.hpp"
#include "test-support/fake_archive_extractor.hpp"
#include "test-support/release_host.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Engine {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Abstractions::TolvarException;
using Manifests::ArtifactRef;
using Manifests::BootstrapperManifest;
using Manifests::LocalInstallState;

// What the fakes saw, in order; every step also records whether the install
// lock was held by someone (the run) at that moment.
struct Journal {
  std::vector<std::string> steps;
  // Combined with &= at each step, so one step without the lock turns it false for good. It is
  // also true when no step ran, so it means something only beside a check of steps.
  bool lock_always_held = true;
};

// Probes by trying to take the lock without waiting. When that succeeds, the returned temporary is
// destroyed at the end of the statement, so the probe does not keep the lock itself. This relies
// on a second Acquire failing even within the same process.
bool LockHeld(const State::InstallPaths& paths) {
  try {
    Locking::InstallLock::Acquire(paths, 0ms);
    return false;
  } catch (const TolvarException&) {
    return true;
  }
}

// Journals the self-update steps without touching a bootstrapper. The public fields set how
// Prepare and Relaunch answer and keep what Relaunch was given, so a test can steer and inspect
// the flow's self-update branch.
class FakeUpdater final : public IBootstrapperUpdater {
 public:
  FakeUpdater(const State::InstallPaths& paths, Journal& journal) : paths_(paths), journal_(journal) {}
  int relaunch_pid = 4242;
  bool prepare_fails = false;
  // The recorded bootstrapper version when Relaunch ran.
  std::string version_at_relaunch;
  std::vector<std::string> relaunch_arguments;

  void CleanupOld() override {
    Step("cleanup");
    // Recovery has already run: no transaction folder is left.
    EXPECT_TRUE(stdfs::is_empty(paths_.JournalDir()));
  }
  void Prepare(const ArtifactRef& artifact, const UpdateProgressSink&, std::stop_token) override {
    // The key in the step's name tells which artifact the flow picked, boot/full or boot/mac. The
    // step is journaled before the throw, so a failed download still shows up in the sequence.
    Step("prepare " + artifact.Key);
    if (prepare_fails) throw Core::IOException("download failed");
  }
  void Swap() override { Step("swap"); }
  int Relaunch(Abstractions::IProcessRunner&, const std::vector<std::string>& arguments) override {
    Step("relaunch");
    // Reads through a new store on the same paths, as a successor process would, which proves that
    // the version was written before the relaunch and not after it.
    version_at_relaunch = State::StateStore(paths_).Read().BootstrapperVersion;
    relaunch_arguments = arguments;
    return relaunch_pid;
  }

 private:
  void Step(std::string name) {
    journal_.steps.push_back(std::move(name));
    journal_.lock_always_held &= LockHeld(paths_);
  }
  State::InstallPaths paths_;
  // Held by reference, so the journal has to outlive the updater; Fixture declares it first for
  // that reason.
  Journal& journal_;
};

// Keeps each start request and launches nothing. The process id it returns is positive, which the
// flow takes for a started successor.
class RecordingRunner final : public Abstractions::IProcessRunner {
 public:
  std::vector<Abstractions::ProcessStartSpec> specs;
  int Start(const Abstractions::ProcessStartSpec& spec) override {
    specs.push_back(spec);
    return 777;
  }
};

// A control folder, the fakes and a flow wired to them, new for each case. The order of the
// members matters: paths needs dir, store needs paths, and the updater needs paths and the
// journal. The content source and process runner may be null because neither the fake updater nor
// the content override uses them.
struct Fixture {
  TolvarTest::TempDir dir;
  State::InstallPaths paths{(dir / "root").string(), "boot"};
  State::StateStore store{paths};
  Journal journal;
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>(paths, journal);
  BootstrapFlow flow{paths, nullptr, store, Transaction::RecoveryService(paths, store), updater, nullptr, nullptr,
                     nullptr, nullptr,
                     UpdateSeams{.ContentPathOverride = [this](auto&&... args) { return Content(args...); }}};
  UpdateOutcome content_outcome = UpdateOutcome::NoChange;
  bool content_fails = false;
  // Empty until the content path has been called, which lets a test tell "not reached" from
  // "reached with defaults".
  std::optional<UpdateOptions> content_options;

  Fixture() {
    paths.EnsureControlDirs();
    // An interrupted run's transaction folder without a journal: recovery discards it.
    stdfs::create_directories(paths.TxnDir("interrupted"));
  }

  // Stands in for the content path: records the call and answers as set.
  UpdateOutcome Content(const Manifests::ReleaseManifest& release, const UpdateOptions& options,
                        const UpdateProgressSink&, std::stop_token) {
    journal.steps.push_back("content " + release.ReleaseId);
    journal.lock_always_held &= LockHeld(paths);
    content_options = options;
    if (content_fails) throw Core::IOException("content failed");
    return content_outcome;
  }

  // Replaces the whole state with defaults plus this version. Call it once, before the run: it
  // makes the first write, and a second call would itself leave the backup that StateRewritten
  // looks for.
  void Record(const std::string& version) {
    LocalInstallState state;
    state.BootstrapperVersion = version;
    store.Write(state);
  }
  // The state file was written by the run (the first write leaves no backup).
  bool StateRewritten() const { return stdfs::exists(paths.StateBackupFile()); }
};

Manifests::ReleaseManifest Release() {
  Manifests::ReleaseManifest release;
  release.Channel = "stable";
  release.ReleaseSeq = 7;
  release.ReleaseId = "r7";
  return release;
}

// Without full the manifest keeps a Full with no key, and without mac_full it has no MacFull, the
// two ways in which a platform can lack an artifact. The hashes are fillers, as the fake updater
// downloads nothing.
BootstrapperManifest Offer(std::string version, bool full = true, bool mac_full = true) {
  BootstrapperManifest manifest;
  manifest.Version = std::move(version);
  if (full) manifest.Full = ArtifactRef{"boot/full", std::string(64, 'a'), 10};
  if (mac_full) manifest.MacFull = ArtifactRef{"boot/mac", std::string(64, 'b'), 20};
  return manifest;
}

TEST(BootstrapFlow, StepsOutcomeAndRecordedVersion) {
  struct Case {
    const char* name;
    bool is_mac;
    std::optional<BootstrapperManifest> offer;
    std::string recorded;
    UpdateOutcome content;
    std::vector<std::string> steps;  // after "cleanup"
    BootstrapOutcome outcome;
    std::string final_version;
    bool state_written;
  };
  // The self-update rows also set a content outcome, yet expect Relaunched and no content step, so
  // they would fail if the flow went on to the content path. In the last row "1.0.0+b" is not
  // newer than "1.0.0+a", so content runs, and then the differing text is recorded.
  const Case cases[] = {
      {"no bootstrapper manifest, content committed", false, std::nullopt, "1.0.0", UpdateOutcome::Updated,
       {"content r7"}, BootstrapOutcome::Updated, "1.0.0", false},
      {"no bootstrapper manifest, nothing to do", false, std::nullopt, "1.0.0", UpdateOutcome::NoChange,
       {"content r7"}, BootstrapOutcome::UpToDate, "1.0.0", false},
      {"newer offer: self-update with the file artifact", false, Offer("1.1.0"), "1.0.0", UpdateOutcome::Updated,
       {"prepare boot/full", "swap", "relaunch"}, BootstrapOutcome::Relaunched, "1.1.0", true},
      {"newer offer on macOS: the bundle archive", true, Offer("1.1.0"), "1.0.0", UpdateOutcome::Updated,
       {"prepare boot/mac", "swap", "relaunch"}, BootstrapOutcome::Relaunched, "1.1.0", true},
      {"fresh state: any offer self-updates", false, Offer("0.1.0"), "", UpdateOutcome::NoChange,
       {"prepare boot/full", "swap", "relaunch"}, BootstrapOutcome::Relaunched, "0.1.0", true},
      {"no macOS artifact: content, then the version", true, Offer("1.1.0", true, false), "1.0.0",
       UpdateOutcome::NoChange, {"content r7"}, BootstrapOutcome::UpToDate, "1.1.0", true},
      {"no file artifact: content, then the version", false, Offer("1.1.0", false, true), "1.0.0",
       UpdateOutcome::Updated, {"content r7"}, BootstrapOutcome::Updated, "1.1.0", true},
      {"older offer: no self-update, version lowered", false, Offer("0.9.0"), "1.0.0", UpdateOutcome::NoChange,
       {"content r7"}, BootstrapOutcome::UpToDate, "0.9.0", true},
      {"same version in other case: nothing written", false, Offer("1.0.0-RC1"), "1.0.0-rc1",
       UpdateOutcome::NoChange, {"content r7"}, BootstrapOutcome::UpToDate, "1.0.0-rc1", false},
      {"same precedence, other build: no self-update, text recorded", false, Offer("1.0.0+b"), "1.0.0+a",
       UpdateOutcome::Updated, {"content r7"}, BootstrapOutcome::Updated, "1.0.0+b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the run because the flow asks for the platform while it runs, not when it is
    // constructed.
    ScopedPlatformSwitch platform(c.is_mac);
    Fixture f;
    // The first write of the state file, so a backup found after the run can only come from a
    // write by the run.
    f.Record(c.recorded);
    f.content_outcome = c.content;
    const std::vector<std::string> arguments = {"--channel", "beta", "tolvar://open x"};

    EXPECT_EQ(f.flow.Run(Release(), c.offer, arguments, std::nullopt, nullptr, {}), c.outcome);

    std::vector<std::string> expected = {"cleanup"};
    expected.insert(expected.end(), c.steps.begin(), c.steps.end());
    EXPECT_EQ(f.journal.steps, expected);
    EXPECT_TRUE(f.journal.lock_always_held);
    EXPECT_FALSE(LockHeld(f.paths)) << "released after the run";
    EXPECT_FALSE(stdfs::exists(f.paths.TxnDir("interrupted")));
    EXPECT_EQ(f.store.Read().BootstrapperVersion, c.final_version);
    EXPECT_EQ(f.StateRewritten(), c.state_written);
    if (c.outcome == BootstrapOutcome::Relaunched) {
      // The final version alone would not show the order, since a write after the relaunch would
      // end in the same state. The arguments must arrive element by element, including the one
      // with a space in it.
      EXPECT_EQ(f.updater->version_at_relaunch, c.final_version) << "recorded before the successor starts";
      EXPECT_EQ(f.updater->relaunch_arguments, arguments);
    }
  }
}

TEST(BootstrapFlow, OptionsReachTheContentPath) {
  Fixture f;
  BootstrapOptions options;
  options.AllowRollback = true;
  f.flow.Run(Release(), std::nullopt, {}, options, nullptr, {});
  ASSERT_TRUE(f.content_options);
  EXPECT_TRUE(f.content_options->AllowRollback);
  EXPECT_EQ(f.content_options->DownloadParallelism, UpdateOptions{}.DownloadParallelism);

  // The same fixture runs again without options. Its content_options still hold true from the
  // first run, so a false here proves that the second call reached the content path with the
  // default.
  f.flow.Run(Release(), std::nullopt, {}, std::nullopt, nullptr, {});
  EXPECT_FALSE(f.content_options->AllowRollback);
  EXPECT_EQ(BootstrapOptions{}.LockTimeout, 30s);
}

TEST(BootstrapFlow, FailuresPropagateAfterTheLockIsReleased) {
  {
    SCOPED_TRACE("relaunch that started nothing");
    Fixture f;
    f.Record("1.0.0");
    f.updater->relaunch_pid = -1;
    try {
      f.flow.Run(Release(), Offer("2.0.0"), {}, std::nullopt, nullptr, {});
      // Reached only if Run returned normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "reported as relaunched";
    } catch (const TolvarException& e) {
      EXPECT_EQ(e.Message(), RelaunchStartedNothingMessage);
    }
    EXPECT_EQ(f.store.Read().BootstrapperVersion, "2.0.0") << "the next start runs normally";
    EXPECT_FALSE(LockHeld(f.paths));
    // The next run finds the new version recorded and updates content.
    f.updater->relaunch_pid = 100;
    f.journal.steps.clear();
    // The recorded "2.0.0" now equals the offer, so the self-update branch is skipped, and the
    // fixture's default NoChange becomes UpToDate.
    EXPECT_EQ(f.flow.Run(Release(), Offer("2.0.0"), {}, std::nullopt, nullptr, {}), BootstrapOutcome::UpToDate);
    EXPECT_EQ(f.journal.steps, (std::vector<std::string>{"cleanup", "content r7"}));
  }
  {
    SCOPED_TRACE("download fails");
    Fixture f;
    f.Record("1.0.0");
    f.updater->prepare_fails = true;
    EXPECT_THROW(f.flow.Run(Release(), Offer("2.0.0"), {}, std::nullopt, nullptr, {}), Core::IOException);
    // No swap follows the failed prepare, so the bootstrapper in place and its recorded version
    // still belong together.
    EXPECT_EQ(f.journal.steps, (std::vector<std::string>{"cleanup", "prepare boot/full"}));
    EXPECT_EQ(f.store.Read().BootstrapperVersion, "1.0.0");
    EXPECT_FALSE(LockHeld(f.paths));
  }
  {
    SCOPED_TRACE("content path fails");
    Fixture f;
    f.Record("1.0.0");
    f.content_fails = true;
    // The offer is older than the recorded version on purpose: it leads to the content path
    // instead of a self-update, and a successful run would have recorded "0.5.0".
    EXPECT_THROW(f.flow.Run(Release(), Offer("0.5.0"), {}, std::nullopt, nullptr, {}), Core::IOException);
    EXPECT_EQ(f.store.Read().BootstrapperVersion, "1.0.0") << "no version write after a failed update";
    EXPECT_FALSE(LockHeld(f.paths));
  }
}

TEST(BootstrapFlow, LockHeldElsewhereEndsTheRunBeforeAnything) {
  Fixture f;
  // Stays in scope to the end of the test, so the flow's own Acquire can only time out. The offer
  // of 9.0.0 would otherwise start a self-update, which makes the empty journal telling.
  Locking::InstallLock other = Locking::InstallLock::Acquire(f.paths, 0ms);
  BootstrapOptions options;
  options.LockTimeout = 120ms;
  const auto start = std::chrono::steady_clock::now();
  try {
    f.flow.Run(Release(), Offer("9.0.0"), {}, options, nullptr, {});
    ADD_FAILURE() << "ran without the lock";
  } catch (const TolvarException& e) {
    EXPECT_EQ(e.Message(), Locking::InstallLockTimeoutMessage);
  }
  // The bound lies a little under the 120 ms timeout to leave room for timer inaccuracy, yet still
  // shows that the run waited and did not give up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(f.journal.steps.empty());
  EXPECT_TRUE(stdfs::exists(f.paths.TxnDir("interrupted"))) << "recovery did not run";
}

TEST(BootstrapFlow, NeedsBootstrapperUpdate) {
  struct Case {
    std::optional<std::string_view> current, target;
    bool expected;
  };
  // The 1.10.0 and 1.9.0 rows tell number order from text order, in which "1.9.0" would come last.
  // An empty text and a missing value both count as no version, but two missing values ask for
  // nothing.
  const Case cases[] = {
      {"1.2.0-RC1", "1.2.0-rc1", false},  // equal ignoring case
      {std::nullopt, std::nullopt, false},
      {"", "1.0.0", true},                // nothing recorded yet
      {std::nullopt, "1.0.0", true},
      {"1.0.0", "not a version", true},
      {"1.0.0", std::nullopt, true},
      {"1.0.0", "", true},
      {"garbage", "1.0.0", true},
      {"1.10.0", "1.9.0", false},
      {"1.9.0", "1.10.0", true},
      {"1.0.0-beta", "1.0.0", true},
      {"1.0.0", "1.0.0-beta", false},
      {"1.0.0+a", "1.0.0+b", false},      // build metadata ignored
      {" 1.0.0 ", "1.0.0", false},        // trimmed before parsing
      {"2.0.0", "1.99.99", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current.value_or("(none)")) + " -> " + std::string(c.target.value_or("(none)")));
    EXPECT_EQ(BootstrapFlow::NeedsBootstrapperUpdate(c.current, c.target), c.expected);
  }
}

TEST(BootstrapFlow, SelfUpdaterFollowsTheSameSwitch) {
  // Going back to true shows that neither class holds on to the first answer it got.
  for (bool value : {true, false, true}) {
    ScopedPlatformSwitch platform(value);
    EXPECT_EQ(BootstrapFlow::IsMac(), value);
    EXPECT_EQ(SelfUpdater::IsMac(), value);
  }
}

// The macOS branch with the real pieces: the monolith installer as the
// content path, the bundle swap and the relaunch through the opening tool.
TEST(BootstrapFlow, MacBranchInstallsTheBundleAndRelaunchesThroughTheOpeningTool) {
  ScopedPlatformSwitch platform(true);
  TolvarTest::TempDir dir;
  TolvarTest::ReleaseHost host;
  const stdfs::path bundle = dir / "App.app";
  TolvarTest::WriteFileText(bundle / "run", "#!/bin/sh\n");
  TolvarTest::ReleaseSpec spec;
  spec.MacApp = TolvarTest::MonolithSpec{bundle, "1.0.0"};
  spec.Bootstrapper = TolvarTest::BootstrapperSpec{"1.0.0", "#!/bin/sh\n", bundle, "boot"};
  const auto v1 = host.Publish(spec);

  const State::InstallPaths paths((dir / "root").string(), "boot");
  const State::StateStore store(paths);
  LocalInstallState state;
  // Equal to the version the first release offers, so the first two runs take the content path
  // instead of updating the bootstrapper.
  state.BootstrapperVersion = "1.0.0";
  store.Write(state);
  // Whatever archive it is given, the stand-in unpacks the application bundle
  // and the bootstrapper bundle.
  auto extractor = std::make_shared<TolvarTest::FakeArchiveExtractor>(
      std::map<std::string, std::string>{{"App.app/run", "#!/bin/sh\n"}, {"boot/run", "#!/bin/sh\n"}});
  auto content = std::make_shared<Content::LocalContentSource>(host.Tree().string());
  auto runner = std::make_shared<RecordingRunner>();
  // Builds a new flow for each run, as separate starts of the program would, so whatever one run
  // knows of the last comes from the files on disk.
  auto flow = [&] {
    return BootstrapFlow(paths, content, store, Transaction::RecoveryService(paths, store),
                         std::make_shared<SelfUpdater>(paths, content, nullptr, extractor), runner, nullptr,
                         nullptr, extractor);
  };

  EXPECT_EQ(flow().Run(v1.Release, v1.Bootstrapper, {"a"}, std::nullopt, nullptr, {}), BootstrapOutcome::Updated);
  EXPECT_TRUE(stdfs::is_regular_file(dir / "root/App.app/run"));
  // The same release again: the first run has installed it, so no transaction is committed this
  // time.
  EXPECT_EQ(flow().Run(v1.Release, v1.Bootstrapper, {"a"}, std::nullopt, nullptr, {}), BootstrapOutcome::UpToDate);

  spec.MacApp.reset();
  spec.Bootstrapper->Version = "2.0.0";
  const auto v2 = host.Publish(spec);
  // Pairs the old release with the new bootstrapper manifest. With 2.0.0 offered over the recorded
  // 1.0.0, the run swaps the bundle and ends before the content path.
  EXPECT_EQ(flow().Run(v1.Release, v2.Bootstrapper, {"a", "b"}, std::nullopt, nullptr, {}),
            BootstrapOutcome::Relaunched);
  EXPECT_TRUE(stdfs::is_regular_file(dir / "root/boot/run"));
  EXPECT_EQ(store.Read().BootstrapperVersion, "2.0.0");
  // One start over three runs: the two content runs launched nothing.
  ASSERT_EQ(runner->specs.size(), 1u);
  EXPECT_EQ(runner->specs[0].FileName, LauncherTool);
  // The tool is handed the bundle's path first, and what follows the separator is the caller's
  // arguments in their order.
  EXPECT_EQ(runner->specs[0].Arguments,
            (std::vector<std::string>{std::string(LauncherBundleFlag), paths.BootstrapperExe(),
                                      std::string(LauncherArgsSeparator), "a", "b"}));
}

}  // namespace
}  // namespace TolvarExpress::Engine
