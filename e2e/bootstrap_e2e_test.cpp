// The engine as a whole: the bootstrapper stand-in (a real process) resolves a
// channel from a signed release host on 127.0.0.1 and runs the bootstrap flow
// on an install root, exactly as an installed bootstrapper does.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/content/mirror_resolver.hpp"
#include "engine/crypto/base64.hpp"
#include "engine/locking/install_lock.hpp"
#include "engine/manifests/installer_runtime_config.hpp"
#include "engine/manifests/mirror_entry.hpp"
#include "engine/manifests/package_manifest.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/state/install_paths.hpp"
#include "engine/state/state_store.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/update/rollback_guard.hpp"
#include "test-support/program_run.hpp"
#include "test-support/release_host.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/tree_snapshot.hpp"
#include "test-support/wait_until.hpp"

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

// A package folder: a few small files, a program and two larger files that
// span several chunks.
void MakeAppFolder(const stdfs::path& folder) {
  WriteFile(folder / "README.txt", "release one\n");
  WriteFile(folder / "bin/app", "#!/bin/sh\necho app\n", stdfs::perms(0755));
  WriteFile(folder / "lib/big.dat", TolvarTest::PatternBytes(300 * 1024, 7));
  WriteFile(folder / "lib/other.dat", TolvarTest::PatternBytes(200 * 1024, 9));
  WriteFile(folder / "share/deep/note.txt", "deep\n");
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

  void WriteConfig(const std::string& seed_host) { WriteConfig(std::vector<std::string>{seed_host}); }
  void WriteConfig(const std::vector<std::string>& seed_hosts) {
    Manifests::InstallerRuntimeConfig config;
    config.SeedHosts = seed_hosts;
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
  std::set<std::string> ChunksOf(const PublishedRelease& release) const { return host_.ChunkHashes(release); }

  // Kill rounds over an update from release 1 to release 2: each round starts
  // from a copy of pristine (release 1 installed), runs the bootstrapper with
  // extra, sends SIGKILL at a moment spread over the time span of one
  // undisturbed update, recovers, and checks that the installed folder is
  // exactly tree1 or tree2 with the release recorded to match.
  void KillRoundsRecoverToOneRelease(int rounds, const stdfs::path& pristine, const std::vector<std::string>& extra,
                                     std::chrono::microseconds span, const std::string& installed,
                                     const TolvarTest::TreeSnapshot& tree1, const TolvarTest::TreeSnapshot& tree2) {
    int ended_v1 = 0, ended_v2 = 0, pending = 0;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      stdfs::remove_all(root_);
      stdfs::copy(pristine, root_, stdfs::copy_options::recursive);
      const pid_t pid = TolvarTest::StartProgram(root_ / "boot", Args(extra), dir_ / "killed.out");
      std::this_thread::sleep_for(span * (round + 1) / (rounds + 1));
      ::kill(pid, SIGKILL);
      TolvarTest::WaitForProgram(pid);

      if (stdfs::exists(Paths().JournalDir()) && !stdfs::is_empty(Paths().JournalDir())) ++pending;
      Transaction::RecoveryService(Paths(), Store()).RecoverPending();
      const auto tree = TolvarTest::SnapshotTree(root_ / installed);
      const std::int64_t seq = Store().Read().ReleaseSeq;
      if (seq == 1) {
        EXPECT_EQ(TolvarTest::DescribeTreeDifferences(tree1, tree), "");
        ++ended_v1;
      } else {
        EXPECT_EQ(seq, 2);
        EXPECT_EQ(TolvarTest::DescribeTreeDifferences(tree2, tree), "");
        ++ended_v2;
      }
    }
    std::printf("kill rounds: %d ended at release 1, %d at release 2, %d left a transaction to recover\n", ended_v1,
                ended_v2, pending);
  }

  std::vector<std::string> RequestedKeys() const {
    std::vector<std::string> keys;
    for (const auto& r : const_cast<ReleaseHost&>(host_).Http().Requests()) keys.push_back(r.Key);
    return keys;
  }

  // Since the last ClearRequests: no chunk and no package manifest was asked for.
  void ExpectNoContentRequested() const {
    for (const auto& key : RequestedKeys()) {
      SCOPED_TRACE(key);
      EXPECT_FALSE(CdnKeys::IsChunk(key));
      EXPECT_FALSE(key.ends_with(CdnKeys::PackageManifestKeySuffix));
    }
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
  // Whole cache files only: a chunk being written sits under a temporary
  // name until it is renamed to its hash, and a kill can leave that behind.
  std::set<std::string> CachedChunks() const {
    std::set<std::string> hashes;
    const stdfs::path cache = stdfs::path(Paths().CacheDir()) / "chunks";
    if (!stdfs::exists(cache)) return hashes;
    for (const auto& e : stdfs::recursive_directory_iterator(cache)) {
      const std::string name = e.path().filename().string();
      const bool is_hash = name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (e.is_regular_file() && is_hash) hashes.insert(name);
    }
    return hashes;
  }

  ReleaseHost host_;
  TolvarTest::TempDir dir_;
  stdfs::path root_;
  stdfs::path config_ = dir_ / "runtime.json";
  stdfs::path report_ = dir_ / "report.txt";
  std::string last_output_;
};

// Fresh install, an update that fetches only the new chunks, and a re-run
// that finds nothing to do.
TEST_F(BootstrapEndToEnd, InstallUpdateAndNothingNew) {
  const stdfs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  MakeAppFolder(v1);
  const PublishedRelease r1 = host_.Publish(Spec(1, v1, "1.0.0"));

  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  ExpectInstalled(v1);
  EXPECT_EQ(Store().Read().ReleaseSeq, 1);

  // Release 2: a few bytes changed inside the big file, one file edited, one
  // added and one removed.
  stdfs::copy(v1, v2, stdfs::copy_options::recursive);
  std::string big = FileBytes(v2 / "lib/big.dat");
  big[150 * 1024] ^= 0x5a;
  WriteFile(v2 / "lib/big.dat", big);
  WriteFile(v2 / "README.txt", "release two\n");
  WriteFile(v2 / "share/added.txt", "added\n");
  stdfs::remove(v2 / "share/deep/note.txt");
  const PublishedRelease r2 = host_.Publish(Spec(2, v2, "2.0.0"));
  std::set<std::string> new_chunks;
  const std::set<std::string> old_chunks = ChunksOf(r1);
  for (const auto& hash : ChunksOf(r2))
    if (!old_chunks.contains(hash)) new_chunks.insert(CdnKeys::Chunk(hash));
  ASSERT_FALSE(new_chunks.empty());

  host_.Http().ClearRequests();
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  ExpectInstalled(v2);
  std::vector<std::string> chunk_requests;
  for (const auto& key : RequestedKeys())
    if (CdnKeys::IsChunk(key)) chunk_requests.push_back(key);
  std::sort(chunk_requests.begin(), chunk_requests.end());
  EXPECT_EQ(chunk_requests, std::vector<std::string>(new_chunks.begin(), new_chunks.end()))
      << "each new chunk once, nothing else";

  host_.Http().ClearRequests();
  ASSERT_EQ(RunBootstrapper(), "UpToDate") << last_output_;
  ExpectInstalled(v2);
  ExpectNoContentRequested();
}

// An older, validly signed release on the same channel is refused unless
// rollback is allowed.
TEST_F(BootstrapEndToEnd, RollbackGuard) {
  const stdfs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  MakeAppFolder(v1);
  const PublishedRelease r1 = host_.Publish(Spec(1, v1, "1.0.0"));
  stdfs::copy(v1, v2, stdfs::copy_options::recursive);
  WriteFile(v2 / "README.txt", "release two\n");
  host_.Publish(Spec(2, v2, "2.0.0"));
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;

  host_.Restore(r1);
  EXPECT_EQ(RunBootstrapper(), "error " + Engine::RollbackRefusedMessage(1, 2, kChannel));
  ExpectInstalled(v2);
  EXPECT_EQ(RunBootstrapper({"--allow-rollback"}), "Updated") << last_output_;
  ExpectInstalled(v1);
  EXPECT_EQ(Store().Read().ReleaseSeq, 1);
}

// A newer bootstrapper: downloaded, swapped in, its version recorded and
// started with the same arguments; the successor brings the content up to
// date once the first process has let the lock go. The run after removes the
// replaced bootstrapper.
TEST_F(BootstrapEndToEnd, SelfUpdateHandsOverToARealSuccessor) {
  const stdfs::path v1 = dir_ / "v1";
  MakeAppFolder(v1);
  ReleaseSpec spec = Spec(1, v1, "1.0.0");
  spec.Bootstrapper = TolvarTest::BootstrapperSpec{"2.0.0", FileBytes(kBootstrapper)};
  host_.Publish(spec);

  ASSERT_EQ(RunBootstrapper(), "Relaunched") << last_output_;
  // The successor runs on its own; wait for its report.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ReportLines().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto lines = ReportLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Outcome(lines[1]), "Updated");
  EXPECT_NE(lines[0].substr(0, lines[0].find(' ')), lines[1].substr(0, lines[1].find(' ')));
  ExpectInstalled(v1);
  EXPECT_EQ(Store().Read().BootstrapperVersion, "2.0.0");
  EXPECT_EQ(FileBytes(root_ / "boot"), FileBytes(kBootstrapper)) << "the published one was swapped in";
  EXPECT_EQ(stdfs::status(root_ / "boot").permissions() & stdfs::perms::owner_exec, stdfs::perms::owner_exec);
  // The successor's run was the run after the swap: it removed the replaced one.
  EXPECT_FALSE(stdfs::exists(Paths().BootstrapperOld()));

  EXPECT_EQ(RunBootstrapper(), "UpToDate") << last_output_;
  EXPECT_EQ(ReportLines().size(), 3u) << "no further relaunch";
}

// Two bootstrappers started at once on one root: one updates, the other
// waits for the lock and then finds nothing to do; with a short lock timeout
// the waiting one gives up with the lock message.
TEST_F(BootstrapEndToEnd, TwoBootstrappersAtOnce) {
  const stdfs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  MakeAppFolder(v1);
  const PublishedRelease r1 = host_.Publish(Spec(1, v1, "1.0.0"));

  // Both resolve, then wait at the gate, so they reach the lock together.
  auto run_pair = [&](const std::vector<std::string>& extra) {
    const stdfs::path gate = dir_ / "gate";
    TolvarTest::WriteFileText(gate, "");
    std::vector<std::string> args = {"--pause-before-run", gate.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t a = TolvarTest::StartProgram(root_ / "boot", Args(args), dir_ / "a.out");
    const pid_t b = TolvarTest::StartProgram(root_ / "boot", Args(args), dir_ / "b.out");
    const stdfs::path waiting_a = gate.string() + ".waiting." + std::to_string(a);
    const stdfs::path waiting_b = gate.string() + ".waiting." + std::to_string(b);
    EXPECT_TRUE(TolvarTest::WaitUntil([&] { return stdfs::exists(waiting_a) && stdfs::exists(waiting_b); }))
        << "the two runs did not both reach the gate";
    stdfs::remove(gate);
    TolvarTest::WaitForProgram(a);
    TolvarTest::WaitForProgram(b);
    stdfs::remove(waiting_a);
    stdfs::remove(waiting_b);
    std::vector<std::string> outcomes;
    for (const auto& line : ReportLines()) outcomes.push_back(Outcome(line));
    std::sort(outcomes.begin(), outcomes.end());
    stdfs::remove(report_);
    return outcomes;
  };

  EXPECT_EQ(run_pair({}), (std::vector<std::string>{"UpToDate", "Updated"}));
  ExpectInstalled(v1);

  // Release 2 with one chunk that is slow to come: the first run holds the
  // lock well past the other's timeout.
  stdfs::copy(v1, v2, stdfs::copy_options::recursive);
  WriteFile(v2 / "lib/other.dat", TolvarTest::PatternBytes(200 * 1024, 11));
  const PublishedRelease r2 = host_.Publish(Spec(2, v2, "2.0.0"));
  const std::set<std::string> old_chunks = ChunksOf(r1);
  for (const auto& hash : ChunksOf(r2)) {
    if (old_chunks.contains(hash)) continue;
    TolvarTest::KeyBehaviour slow;
    slow.HeaderDelay = 1500ms;
    host_.Http().SetBehaviour(CdnKeys::Chunk(hash), slow);
    break;
  }
  EXPECT_EQ(run_pair({"--lock-timeout-ms", "200"}),
            (std::vector<std::string>{"Updated", "error " + std::string(Locking::InstallLockTimeoutMessage)}));
  ExpectInstalled(v2);
}

// Resolution failures name what is missing; nothing is installed.
TEST_F(BootstrapEndToEnd, NoSeedHostReachable) {
  WriteConfig("127.0.0.1:1");
  const std::string outcome = RunBootstrapper();
  EXPECT_EQ(outcome.rfind("error ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(CdnKeys::ConfigManifestKey), std::string::npos) << outcome;
  EXPECT_FALSE(stdfs::exists(root_ / "app"));
}

// A validly signed configuration that lists no content mirrors: the run
// stops with the message naming the mirrors, before any content request.
TEST_F(BootstrapEndToEnd, ConfigurationWithoutMirrors) {
  const stdfs::path v1 = dir_ / "v1";
  MakeAppFolder(v1);
  host_.SetMirrors({});
  host_.Publish(Spec(1, v1, "1.0.0"));
  host_.Http().ClearRequests();
  EXPECT_EQ(RunBootstrapper(), "error " + std::string(Content::NoMirrorsMessage));
  EXPECT_FALSE(stdfs::exists(root_ / "app"));
  ExpectNoContentRequested();
}

// A tampered release manifest on the seed host is refused by its signature;
// a package manifest or a chunk corrupted on the only mirror by its hash. The
// install is unchanged.
TEST_F(BootstrapEndToEnd, TamperedContentIsRefused) {
  const stdfs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  MakeAppFolder(v1);
  const PublishedRelease r1 = host_.Publish(Spec(1, v1, "1.0.0"));
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;

  stdfs::copy(v1, v2, stdfs::copy_options::recursive);
  WriteFile(v2 / "lib/big.dat", TolvarTest::PatternBytes(300 * 1024, 12));
  const PublishedRelease r2 = host_.Publish(Spec(2, v2, "2.0.0"));
  const std::string release_bytes = host_.Read(r2.ReleaseKey);
  host_.TamperManifest(r2.ReleaseKey);
  std::string outcome = RunBootstrapper();
  EXPECT_EQ(outcome.rfind("error Signature verification failed", 0), 0u) << outcome;
  ExpectInstalled(v1);

  host_.Write(r2.ReleaseKey, release_bytes);
  const std::string package_key = r2.Release.Packages[0].Manifest.Key;
  host_.FlipByte(package_key, 20);
  outcome = RunBootstrapper();
  EXPECT_EQ(outcome.rfind("error Hash mismatch on " + package_key, 0), 0u) << outcome;
  ExpectInstalled(v1);
  host_.FlipByte(package_key, 20);

  const std::set<std::string> old_chunks = ChunksOf(r1);
  std::string corrupted;
  for (const auto& hash : ChunksOf(r2)) {
    if (old_chunks.contains(hash)) continue;
    TolvarTest::KeyBehaviour corrupt;
    corrupt.CorruptByte = 10;
    corrupted = CdnKeys::Chunk(hash);
    host_.Http().SetBehaviour(corrupted, corrupt);
    break;
  }
  outcome = RunBootstrapper();
  EXPECT_EQ(outcome.rfind("error Hash mismatch on " + corrupted, 0), 0u) << outcome;
  ExpectInstalled(v1);
  EXPECT_EQ(Store().Read().ReleaseSeq, 1);
}

// A chunk and a package manifest damaged on the preferred mirror only: each
// is checked per mirror, so the update completes from the other mirror.
TEST_F(BootstrapEndToEnd, CorruptContentOnOneMirrorIsFetchedFromTheOther) {
  const stdfs::path v1 = dir_ / "v1";
  MakeAppFolder(v1);
  const PublishedRelease r1 = host_.Publish(Spec(1, v1, "1.0.0"));
  const std::string corrupted_chunk = CdnKeys::Chunk(*ChunksOf(r1).begin());
  const std::string corrupted_manifest = r1.Release.Packages[0].Manifest.Key;
  TolvarTest::KeyBehaviour corrupt;
  corrupt.CorruptByte = 10;
  host_.Http().SetBehaviour(corrupted_chunk, corrupt);
  host_.Http().SetBehaviour(corrupted_manifest, corrupt);

  const auto second = AddSecondMirror();
  EXPECT_EQ(RunBootstrapper(), "Updated") << last_output_;
  ExpectInstalled(v1);
  EXPECT_EQ(second->RequestsFor(corrupted_chunk).size(), 1u);
  EXPECT_EQ(second->RequestsFor(corrupted_manifest).size(), 1u);
}

// The preferred mirror stalls in the middle of a chunk: after the stall time
// limit the update goes on from the other mirror.
TEST_F(BootstrapEndToEnd, StalledMirrorFailsOver) {
  const stdfs::path v1 = dir_ / "v1";
  MakeAppFolder(v1);
  const PublishedRelease r1 = host_.Publish(Spec(1, v1, "1.0.0"));
  TolvarTest::KeyBehaviour stall;
  stall.StallAfter = 100;
  const std::string stalled = CdnKeys::Chunk(*ChunksOf(r1).begin());
  host_.Http().SetBehaviour(stalled, stall);
  const auto second = AddSecondMirror();

  EXPECT_EQ(RunBootstrapper(), "Updated") << last_output_;
  ExpectInstalled(v1);
  EXPECT_FALSE(second->RequestsFor(stalled).empty());
}

// A bootstrapper killed while chunks are downloading leaves the finished ones
// in the cache: the next run fetches only the rest.
TEST_F(BootstrapEndToEnd, KilledDuringPrefetchResumesWithTheMissingChunks) {
  const stdfs::path v1 = dir_ / "v1";
  MakeAppFolder(v1);
  const PublishedRelease r1 = host_.Publish(Spec(1, v1, "1.0.0"));
  const std::set<std::string> all = ChunksOf(r1);
  TolvarTest::KeyBehaviour stall;
  stall.StallAfter = 10;
  host_.Http().SetBehaviour(CdnKeys::Chunk(*all.begin()), stall);

  const pid_t pid = TolvarTest::StartProgram(root_ / "boot", Args(), dir_ / "killed.out");
  // Every chunk but the stalled one reaches the cache.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (CachedChunks().size() + 1 < all.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(TolvarTest::WaitForProgram(pid), 128 + SIGKILL);
  const std::set<std::string> cached = CachedChunks();
  ASSERT_EQ(cached.size() + 1, all.size());
  EXPECT_FALSE(stdfs::exists(root_ / "app"));

  host_.Http().ClearBehaviour(CdnKeys::Chunk(*all.begin()));
  host_.Http().ClearRequests();
  EXPECT_EQ(RunBootstrapper(), "Updated") << last_output_;
  ExpectInstalled(v1);
  std::vector<std::string> fetched;
  for (const auto& key : RequestedKeys())
    if (CdnKeys::IsChunk(key)) fetched.push_back(key);
  EXPECT_EQ(fetched, std::vector<std::string>{CdnKeys::Chunk(*all.begin())});
}

// A bad hook or a hook writing outside its package fails the update before
// its commit: the install stays as it was. A good hook's file is installed.
TEST_F(BootstrapEndToEnd, HooksFailBeforeTheCommit) {
  const stdfs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  MakeAppFolder(v1);
  host_.Publish(Spec(1, v1, "1.0.0"));
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  stdfs::copy(v1, v2, stdfs::copy_options::recursive);
  WriteFile(v2 / "README.txt", "release two\n");

  using Manifests::HookDef;
  struct Case {
    const char* name;
    HookDef hook;
    std::string error;
  };
  const Case cases[] = {
      {"unknown kind", HookDef{"h1", "shell", "rm -rf /", std::nullopt, "x"}, "Unknown hook kind 'shell' (hook 'h1')"},
      {"target outside", HookDef{"h2", "text", "x", std::nullopt, "../../escaped"}, "Unsafe relative path: '../../escaped'"},
      {"origin outside", HookDef{"h3", "copy", std::nullopt, "../../.tolvar/state.json", "copy"},
       "Unsafe relative path: '../../.tolvar/state.json'"},
  };
  std::int64_t seq = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseSpec spec = Spec(seq++, v2, "2.0.0");
    spec.Packages[0].Hooks = std::vector<HookDef>{c.hook};
    host_.Publish(spec);
    EXPECT_EQ(RunBootstrapper(), "error " + c.error);
    ExpectInstalled(v1);
    EXPECT_FALSE(stdfs::exists(dir_ / "escaped"));
    EXPECT_EQ(Store().Read().ReleaseSeq, 1);
  }

  ReleaseSpec good = Spec(seq, v2, "2.0.0");
  good.Packages[0].Hooks = std::vector<HookDef>{HookDef{"v", "text", "{version}", std::nullopt, "VERSION"}};
  host_.Publish(good);
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  WriteFile(v2 / "VERSION", "2.0.0");
  ExpectInstalled(v2);
}

// A state file that cannot be read, with a valid backup: the run goes on
// from the backup's release.
TEST_F(BootstrapEndToEnd, CorruptStateFileFallsBackToItsBackup) {
  const stdfs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  MakeAppFolder(v1);
  host_.Publish(Spec(1, v1, "1.0.0"));
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  stdfs::copy(v1, v2, stdfs::copy_options::recursive);
  WriteFile(v2 / "README.txt", "release two\n");
  host_.Publish(Spec(2, v2, "2.0.0"));
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;

  // The backup now records release 1; the state file is cut short.
  std::string state = FileBytes(Paths().StateFile());
  TolvarTest::WriteFileText(Paths().StateFile(), state.substr(0, state.size() / 2));
  ASSERT_EQ(Store().Read().ReleaseSeq, 1);
  EXPECT_EQ(RunBootstrapper(), "Updated") << last_output_;
  ExpectInstalled(v2);
  EXPECT_EQ(Store().Read().ReleaseSeq, 2);
}

// SIGKILL at moments spread over a whole update run, round after round:
// after recovery the install is exactly release 1 or release 2, tree and
// recorded state alike.
TEST_F(BootstrapEndToEnd, KilledAnywhereRecoversToOneReleaseOrTheOther) {
  const stdfs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  MakeAppFolder(v1);
  host_.Publish(Spec(1, v1, "1.0.0"));
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  const stdfs::path pristine = dir_ / "root-v1";
  stdfs::copy(root_, pristine, stdfs::copy_options::recursive);
  stdfs::copy(v1, v2, stdfs::copy_options::recursive);
  WriteFile(v2 / "lib/big.dat", TolvarTest::PatternBytes(300 * 1024, 21));
  WriteFile(v2 / "share/new/added.txt", "added\n");
  stdfs::remove(v2 / "README.txt");
  host_.Publish(Spec(2, v2, "2.0.0"));
  const auto tree1 = TolvarTest::SnapshotTree(v1), tree2 = TolvarTest::SnapshotTree(v2);

  // How long an undisturbed update takes.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  KillRoundsRecoverToOneRelease(16, pristine, {}, span, "app", tree1, tree2);
}

// The same install and update served by nginx: two seed hosts (the first
// one unreachable) and two mirrors (nginx first, the loopback host second).
TEST_F(BootstrapEndToEnd, ServedByNginx) {
  const auto nginx = host_.StartNginx();
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  Manifests::MirrorEntry a, b;
  a.Host = nginx->Host();
  a.Scheme = "http";
  b.Host = host_.Host();
  b.Scheme = "http";
  b.Priority = 1;
  host_.SetMirrors({a, b});
  WriteConfig(std::vector<std::string>{"127.0.0.1:1", nginx->Host()});

  const stdfs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  MakeAppFolder(v1);
  const PublishedRelease r1 = host_.Publish(Spec(1, v1, "1.0.0"));
  host_.Http().ClearRequests();
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  ExpectInstalled(v1);
  stdfs::copy(v1, v2, stdfs::copy_options::recursive);
  WriteFile(v2 / "lib/other.dat", TolvarTest::PatternBytes(200 * 1024, 31));
  std::string big = FileBytes(v2 / "lib/big.dat");
  big[100 * 1024] ^= 0x5a;
  WriteFile(v2 / "lib/big.dat", big);
  const PublishedRelease r2 = host_.Publish(Spec(2, v2, "2.0.0"));
  std::vector<std::string> new_chunks;
  const std::set<std::string> old_chunks = ChunksOf(r1);
  for (const auto& hash : ChunksOf(r2))
    if (!old_chunks.contains(hash)) new_chunks.push_back(CdnKeys::Chunk(hash));
  ASSERT_FALSE(new_chunks.empty());

  // The update's chunk requests, as nginx's access log records them: each
  // chunk new in release 2 once, and no other.
  const std::size_t logged_before = nginx->RequestedPaths().size();
  ASSERT_EQ(RunBootstrapper(), "Updated") << last_output_;
  ExpectInstalled(v2);
  const std::vector<std::string> logged = nginx->RequestedPaths();
  std::vector<std::string> chunk_requests;
  for (auto it = logged.begin() + static_cast<std::ptrdiff_t>(logged_before); it != logged.end(); ++it)
    if (CdnKeys::IsChunk(*it)) chunk_requests.push_back(*it);
  std::sort(chunk_requests.begin(), chunk_requests.end());
  EXPECT_EQ(chunk_requests, new_chunks);
  ASSERT_EQ(RunBootstrapper(), "UpToDate") << last_output_;
  EXPECT_TRUE(RequestedKeys().empty()) << "everything came from nginx";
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

// SIGKILL at moments spread over a whole bundle update, round after round:
// after recovery the bundle is exactly release 1's or release 2's, and the
// recorded release matches it.
TEST_F(MonolithEndToEnd, KilledAnywhereRecoversToOneBundleOrTheOther) {
  const stdfs::path v1 = dir_ / "v1/App.app", v2 = dir_ / "v2/App.app";
  MakeBundle(v1, "one");
  MakeBundle(v2, "two");
  WriteFile(v2 / "Contents/Resources/added.txt", "added\n");
  host_.Publish(MacSpec(1, v1, "1.0.0"));
  ASSERT_EQ(RunBootstrapper(MacArgs()), "Updated") << last_output_;
  const stdfs::path pristine = dir_ / "root-v1";
  stdfs::copy(root_, pristine, stdfs::copy_options::recursive);
  host_.Publish(MacSpec(2, v2, "2.0.0"));
  const auto tree1 = TolvarTest::SnapshotTree(v1), tree2 = TolvarTest::SnapshotTree(v2);

  // How long an undisturbed update takes.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(RunBootstrapper(MacArgs()), "Updated") << last_output_;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  KillRoundsRecoverToOneRelease(12, pristine, MacArgs(), span, "App.app", tree1, tree2);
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
  // Killed once the download holds the bytes before the stall.
  const auto stalled = [&] {
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      if (it->path().extension() == ".part" && stdfs::file_size(it->path(), size_ec) >= 64 * 1024 && !size_ec)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(TolvarTest::WaitUntil(stalled)) << "the download never reached the stall";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(TolvarTest::WaitForProgram(pid), 128 + SIGKILL);
  EXPECT_FALSE(stdfs::exists(root_ / "App.app"));

  host_.Http().ClearBehaviour(archive);
  EXPECT_EQ(RunBootstrapper(MacArgs()), "Updated") << last_output_;
  ExpectBundle(v1);
  EXPECT_TRUE(stdfs::is_empty(Paths().JournalDir())) << "the killed run's transaction was cleaned up";
}

}  // namespace
