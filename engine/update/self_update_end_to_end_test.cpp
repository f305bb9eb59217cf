// The self-updater and the monolith installer against a signed release tree
// served over HTTP on 127.0.0.1: the release is resolved through its
// signature chain, the artifacts come through the resolved mirror source, and
// the archive is unpacked by the real archive tool.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/abstractions/archive_extractor.hpp"
#include "engine/abstractions/process_runner.hpp"
#include "engine/content/http_client.hpp"
#include "engine/transaction/recovery_service.hpp"
#include "engine/update/monolith_installer.hpp"
#include "engine/update/platform_switch.hpp"
#include "engine/update/self_updater.hpp"
#include "engine/update/tolvar_client.hpp"
#include "test-support/release_host.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/tree_snapshot.hpp"
#include "test-support/wait_until.hpp"

namespace TolvarExpress::Engine {
namespace {

namespace fs = std::filesystem;
using TolvarTest::ReadFileText;
using TolvarTest::WriteFileText;

std::string AwaitFile(const fs::path& path) {
  TolvarTest::WaitUntil([&] { return fs::exists(path); });
  return fs::exists(path) ? ReadFileText(path) : std::string();
}

ResolvedRelease Resolve(TolvarTest::ReleaseHost& host) {
  return TolvarClient(host.ClientOptions(), std::make_shared<Content::HttpClient>()).Resolve("stable", {});
}

// Download, swap and relaunch on the file branch: the running bootstrapper
// is replaced by the published one, which is started with the same
// arguments from its folder and proves it by writing a marker.
TEST(SelfUpdateEndToEndTest, DownloadsSwapsAndStartsThePublishedSuccessor) {
  ScopedPlatformSwitch platform(false);
  TolvarTest::TempDir dir;
  const fs::path marker = dir / "successor-started";
  TolvarTest::ReleaseHost host;
  TolvarTest::BootstrapperSpec bootstrapper{"2.0.0"};
  bootstrapper.Executable = "#!/bin/sh\n{ printf '%s\\n' \"$@\"; pwd; } > '" + marker.string() + ".tmp' && mv '" +
                            marker.string() + ".tmp' '" + marker.string() + "'\n";
  host.Publish({.Bootstrapper = bootstrapper});

  const auto resolved = Resolve(host);
  ASSERT_TRUE(resolved.Bootstrapper);
  State::InstallPaths paths((dir / "root").string(), "TolvarSetup");
  WriteFileText(paths.BootstrapperExe(), "#!/bin/sh\nexit 3\n");
  WriteFileText(paths.BootstrapperOld(), "left by an earlier self-update");

  SelfUpdater updater(paths, resolved.Content);
  updater.CleanupOld();
  EXPECT_FALSE(fs::exists(paths.BootstrapperOld()));
  std::vector<UpdateProgress> reports;
  updater.Prepare(resolved.Bootstrapper->Full, [&](const UpdateProgress& p) { reports.push_back(p); }, {});
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().Fraction, 1.0);
  const std::vector<std::string> arguments = {"--channel", "stable", "two words"};
  EXPECT_GT(updater.SwapAndRelaunch(*Abstractions::SystemProcessRunner::Instance(), arguments), 0);
  EXPECT_EQ(AwaitFile(marker), "--channel\nstable\ntwo words\n" + (dir / "root").string() + "\n");
  EXPECT_EQ(ReadFileText(paths.BootstrapperOld()), "#!/bin/sh\nexit 3\n");
  EXPECT_FALSE(fs::exists(paths.BootstrapperNew()));
}

// The monolith path end to end: a zipped bundle (with an executable and a
// symbolic link) published, resolved, downloaded, unpacked by the archive
// tool and committed in place of the installed bundle.
TEST(SelfUpdateEndToEndTest, MonolithReleaseReplacesTheInstalledBundle) {
  TolvarTest::TempDir dir;
  const fs::path bundle = dir / "src" / "Demo.app";
  WriteFileText(bundle / "Contents" / "MacOS" / "demo", "#!/bin/sh\necho demo 2\n");
  fs::permissions(bundle / "Contents" / "MacOS" / "demo", fs::perms(0755), fs::perm_options::replace);
  WriteFileText(bundle / "Contents" / "Info.plist", "<plist version=\"2\"/>");
  fs::create_directory_symlink("Contents", bundle / "Current");
  TolvarTest::ReleaseHost host;
  host.Publish({.ReleaseSeq = 2, .MacApp = TolvarTest::MonolithSpec{bundle, "2.0.0"}});

  const auto resolved = Resolve(host);
  State::InstallPaths paths((dir / "root").string(), "TolvarSetup");
  WriteFileText(dir / "root" / "Demo.app" / "Contents" / "MacOS" / "demo", "bundle 1");
  State::StateStore store(paths);
  MonolithInstaller installer(paths, store, resolved.Content,
                              std::make_shared<Transaction::RecoveryService>(paths, store),
                              Abstractions::DittoArchiveExtractor::Instance());
  EXPECT_EQ(installer.Update(resolved.Release, std::nullopt, nullptr, {}), UpdateOutcome::Updated);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(TolvarTest::SnapshotTree(bundle),
                                                TolvarTest::SnapshotTree(dir / "root" / "Demo.app")),
            "");
  EXPECT_EQ(store.Read().ReleaseSeq, 2);
  EXPECT_EQ(installer.Update(resolved.Release, std::nullopt, nullptr, {}), UpdateOutcome::NoChange);
}

}  // namespace
}  // namespace TolvarExpress::Engine
