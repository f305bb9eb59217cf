// The engine as a whole: the bootstrapper stand-in (a real process) resolves a
// channel from a signed release host on 127.0.0.1 and runs the bootstrap flow
// on an install root, exactly as an installed bootstrapper does.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/crypto/base64.hpp"
#include "engine/locking/install_lock.hpp"
#include "engine/manifests/installer_runtime_config.hpp"
#include "engine/manifests/mirror_entry.hpp"
#include "engine/manifests/package_manifest.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/update/rollback_guard.hpp"
#include "test-support/program_run.hpp"
#include "test-support/release_host.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/tree_snapshot.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace TolvarExpress;
using Publishing::CdnKeys;
using TolvarTest::PublishedRelease;
using TolvarTest::ReleaseHost;
using TolvarTest::ReleaseSpec;

const stdfs::path kBootstrapper = stdfs::path(TOLVAR_TESTHELPER_DIR) / "bootstrapper_testhelper";
const stdfs::path kArchiveTool = stdfs::path(TOLVAR_ARCHIVE_TOOL);
constexpr const char* kChannel = "stable";

std::string FileBytes(const stdfs::path& path) { return TolvarTest::ReadFileText(path); }

void WriteFile(const stdfs::path& path, const std::string& bytes, stdfs::perms mode = stdfs::perms(0644)) {
  stdfs::create_directories(path.parent_path());
  TolvarTest::WriteFileText(path, bytes);
  stdfs::permissions(path, mode);
}

class BootstrapEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    stdfs::create_directories(root_);
    // The installed bootstrapper: the stand-in with a marker appended (an ELF
    // program runs the same), so a swap to the published one shows.
    WriteFile(root_ / "boot", FileBytes(kBootstrapper) + "installed-copy", stdfs::perms(0755));
    WriteConfig(host_.Host());
    // The installed bootstrapper's own version, as an installer records it.
    Manifests::LocalInstallState state;
    state.BootstrapperVersion = "1.0.0";
    Store().Write(state);
  }

  State::InstallPaths Paths() const { return State::InstallPaths(root_.string(), "boot"); }
  State::StateStore Store() const { return State::StateStore(Paths()); }

  void WriteConfig(const std::string& seed_host) {
    Manifests::InstallerRuntimeConfig config;
    config.SeedHosts = {seed_host};
    config.PinnedKeys.Set(host_.ConfigKey().Id, host_.ConfigKey().PublicBase64());
    config.DefaultChannel = kChannel;
    config.Scheme = "http";
    TolvarTest::WriteFileText(config_, Manifests::TolvarJson::Serialize(config));
  }

  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"--root",    root_.string(), "--config", config_.string(),
                                     "--channel", kChannel,       "--report", report_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs the installed bootstrapper to its end; answers its report line.
  std::string RunBootstrapper(const std::vector<std::string>& extra = {}) {
    const std::size_t before = ReportLines().size();
    TolvarTest::ProgramRun run = TolvarTest::RunProgram(root_ / "boot", Args(extra));
    last_output_ = run.Output;
    const auto lines = ReportLines();
    if (lines.size() != before + 1) return "no report; output:\n" + run.Output;
    return Outcome(lines.back());
  }

  std::vector<std::string> ReportLines() const {
    std::vector<std::string> lines;
    if (!stdfs::exists(report_)) return lines;
    std::istringstream in(FileBytes(report_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // "Updated", "UpToDate", "Relaunched" or "error <message>": the line without its pid.
  static std::string Outcome(const std::string& line) { return line.substr(line.find(' ') + 1); }

  ReleaseSpec Spec(std::int64_t seq, const stdfs::path& folder, const std::string& version) const {
    ReleaseSpec spec;
    spec.ReleaseSeq = seq;
    spec.Packages = {{"app", version, folder}};
    return spec;
  }

  // The chunk hashes of the published package manifests of a release.
  std::set<std::string> ChunksOf(const PublishedRelease& release) {
    std::set<std::string> chunks;
    for (const auto& package : release.Release.Packages) {
      auto manifest = Manifests::TolvarJson::Deserialize<Manifests::PackageManifest>(host_.Read(package.Manifest.Key));
      for (const auto& chunk : manifest->Chunks) chunks.insert(chunk.Hash);
    }
    return chunks;
  }

  std::vector<std::string> RequestedKeys() const {
    std::vector<std::string> keys;
    for (const auto& r : const_cast<ReleaseHost&>(host_).Http().Requests()) keys.push_back(r.Key);
    return keys;
  }

  void ExpectInstalled(const stdfs::path& source) {
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(TolvarTest::SnapshotTree(source),
                                                  TolvarTest::SnapshotTree(root_ / "app")),
              "");
  }

  // Lists this host and a second one serving the same tree as the mirrors,
  // this host first.
  std::unique_ptr<TolvarTest::ContentHost> AddSecondMirror() {
    auto second = std::make_unique<TolvarTest::ContentHost>(host_.Tree());
    Manifests::MirrorEntry a, b;
    a.Host = host_.Host();
    a.Scheme = "http";
    b.Host = second->Host();
    b.Scheme = "http";
    b.Priority = 1;
    host_.SetMirrors({a, b});
    host_.PublishConfig();
    return second;
  }

  // The chunk hashes in the install root's chunk cache.
  std::set<std::string> CachedChunks() const {
    std::set<std::string> hashes;
    const stdfs::path cache = stdfs::path(Paths().CacheDir()) / "chunks";
    if (!stdfs::exists(cache)) return hashes;
    for (const auto& e : stdfs::recursive_directory_iterator(cache))
      if (e.is_regular_file()) hashes.insert(e.path().filename().string());
    return hashes;
  }

  ReleaseHost host_;
  TolvarTest::TempDir dir_;
  stdfs::path root_;
  stdfs::path config_ = dir_ / "runtime.json";
  stdfs::path report_ = dir_ / "report.txt";
  std::string last_output_;
};

// Resolution failures name what is missing; nothing is installed.
TEST_F(BootstrapEndToEnd, NoSeedHostReachable) {
  WriteConfig("127.0.0.1:1");
  const std::string outcome = RunBootstrapper();
  EXPECT_EQ(outcome.rfind("error ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(CdnKeys::ConfigManifestKey), std::string::npos) << outcome;
  EXPECT_FALSE(stdfs::exists(root_ / "app"));
}

// The macOS branch (the switch flipped): the application as one archived
// bundle, unpacked with the stand-in archive tool.
class MonolithEndToEnd : public BootstrapEndToEnd {
 protected:
  std::vector<std::string> MacArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--mac", "--archive-tool", kArchiveTool.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ReleaseSpec MacSpec(std::int64_t seq, const stdfs::path& bundle, const std::string& version) const {
    ReleaseSpec spec;
    spec.ReleaseSeq = seq;
    spec.MacApp = TolvarTest::MonolithSpec{bundle, version};
    return spec;
  }
  void ExpectBundle(const stdfs::path& bundle) {
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(TolvarTest::SnapshotTree(bundle),
                                                  TolvarTest::SnapshotTree(root_ / bundle.filename())),
              "");
  }
  static void MakeBundle(const stdfs::path& bundle, const std::string& text) {
    WriteFile(bundle / "Contents/MacOS/app", "#!/bin/sh\necho " + text + "\n", stdfs::perms(0755));
    WriteFile(bundle / "Contents/Info.plist", text);
    WriteFile(bundle / "Contents/Resources/data.bin", TolvarTest::PatternBytes(400 * 1024, 3));
  }
};

TEST_F(MonolithEndToEnd, InstallNothingNewAndRollbackGuard) {
  const stdfs::path v1 = dir_ / "v1/App.app", v2 = dir_ / "v2/App.app";
  MakeBundle(v1, "one");
  MakeBundle(v2, "two");
  const PublishedRelease r1 = host_.Publish(MacSpec(1, v1, "1.0.0"));
  ASSERT_EQ(RunBootstrapper(MacArgs()), "Updated") << last_output_;
  ExpectBundle(v1);

  host_.Http().ClearRequests();
  ASSERT_EQ(RunBootstrapper(MacArgs()), "UpToDate") << last_output_;
  for (const auto& key : RequestedKeys()) EXPECT_FALSE(key.starts_with(CdnKeys::MacAppKeyPrefix)) << key;

  host_.Publish(MacSpec(2, v2, "2.0.0"));
  ASSERT_EQ(RunBootstrapper(MacArgs()), "Updated") << last_output_;
  ExpectBundle(v2);

  host_.Restore(r1);
  EXPECT_EQ(RunBootstrapper(MacArgs()), "error " + Engine::RollbackRefusedMessage(1, 2, kChannel));
  ExpectBundle(v2);
  EXPECT_EQ(RunBootstrapper(MacArgs({"--allow-rollback"})), "Updated") << last_output_;
  ExpectBundle(v1);
}

TEST_F(MonolithEndToEnd, KilledDuringTheDownloadThenRunAgain) {
  const stdfs::path v1 = dir_ / "v1/App.app";
  MakeBundle(v1, "one");
  const PublishedRelease r1 = host_.Publish(MacSpec(1, v1, "1.0.0"));
  const std::string archive = r1.Release.MacApp->Artifact.Key;
  TolvarTest::KeyBehaviour stall;
  stall.StallAfter = 64 * 1024;
  host_.Http().SetBehaviour(archive, stall);

  const pid_t pid = TolvarTest::StartProgram(root_ / "boot", Args(MacArgs()), dir_ / "killed.out");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (host_.Http().RequestsFor(archive).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(TolvarTest::WaitForProgram(pid), 128 + SIGKILL);
  EXPECT_FALSE(stdfs::exists(root_ / "App.app"));

  host_.Http().ClearBehaviour(archive);
  EXPECT_EQ(RunBootstrapper(MacArgs()), "Updated") << last_output_;
  ExpectBundle(v1);
  EXPECT_TRUE(stdfs::is_empty(Paths().JournalDir())) << "the killed run's transaction was cleaned up";
}

}  // namespace
