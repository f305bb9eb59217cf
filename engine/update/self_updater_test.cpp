#include "engine/update/self_updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/local_content_source.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/update/platform_switch.hpp"
#include "test-support/cross_device_rename.hpp"
#include "test-support/fake_archive_extractor.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace TolvarExpress::Engine {
namespace {

namespace stdfs = std::filesystem;
using Abstractions::ProcessStartSpec;
using Abstractions::TolvarException;
using TolvarTest::ReadFileText;
using TolvarTest::WriteFileText;

constexpr const char* kFileName = "TolvarSetup";

class RecordingRunner final : public Abstractions::IProcessRunner {
 public:
  explicit RecordingRunner(int pid) : pid_(pid) {}
  int Start(const ProcessStartSpec& spec) override {
    specs.push_back(spec);
    return pid_;
  }
  std::vector<ProcessStartSpec> specs;

 private:
  int pid_;
};

// The text of a file once it exists (written by a started process), empty
// when it never came.
std::string AwaitFile(const stdfs::path& path) {
  TolvarTest::WaitUntil([&] { return stdfs::exists(path); });
  return stdfs::exists(path) ? ReadFileText(path) : std::string();
}

// A bootstrapper that proves it started: writes its arguments and working
// folder, one a line, to marker (atomically, so a reader never sees half).
std::string SuccessorScript(const stdfs::path& marker) {
  return "#!/bin/sh\n{ printf '%s\\n' \"$@\"; pwd; } > '" + marker.string() + ".tmp' && mv '" + marker.string() +
         ".tmp' '" + marker.string() + "'\n";
}

class SelfUpdaterTest : public ::testing::Test {
 protected:
  TolvarTest::TempDir dir_;
  State::InstallPaths paths_{(dir_ / "root").string(), kFileName};
  std::shared_ptr<Content::LocalContentSource> host_ =
      std::make_shared<Content::LocalContentSource>((dir_ / "host").string());
  std::shared_ptr<Core::CapturingLogger> log_ = std::make_shared<Core::CapturingLogger>();

  SelfUpdater Updater(std::shared_ptr<Abstractions::IArchiveExtractor> extractor = nullptr) {
    return SelfUpdater(paths_, host_, log_, std::move(extractor), "/opt/tool/opener");
  }
  // The installed bootstrapper on either branch: a file, or a bundle folder
  // holding one file.
  void Install(bool mac, const std::string& text, const std::string& path) {
    if (mac)
      WriteFileText(stdfs::path(path) / "Contents" / "main", text);
    else
      WriteFileText(path, text);
  }
  std::string Installed(bool mac, const std::string& path) {
    return ReadFileText(mac ? stdfs::path(path) / "Contents" / "main" : stdfs::path(path));
  }
  std::shared_ptr<TolvarTest::FakeArchiveExtractor> BundleArchive(const std::string& text) {
    return std::make_shared<TolvarTest::FakeArchiveExtractor>(
        std::map<std::string, std::string>{{std::string(kFileName) + "/Contents/main", text}});
  }
};

TEST_F(SelfUpdaterTest, RelaunchArgumentListsOnBothBranches) {
  struct Case {
    const char* name;
    bool mac;
    std::vector<std::string> forwarded;
    ProcessStartSpec expected;
  };
  const std::string exe = paths_.BootstrapperExe();
  const Case cases[] = {
      {"MacWithoutArguments", true, {}, {"/opt/tool/opener", {"-n", exe}, std::nullopt, false}},
      {"MacWithTwoArguments",
       true,
       {"--channel", "a b"},
       {"/opt/tool/opener", {"-n", exe, "--args", "--channel", "a b"}, std::nullopt, false}},
      {"OtherWithArguments",
       false,
       {"--x", "", "two words"},
       {exe, {"--x", "", "two words"}, (dir_ / "root").string(), false}},
      {"OtherWithoutArguments", false, {}, {exe, {}, (dir_ / "root").string(), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPlatformSwitch platform(c.mac);
    RecordingRunner runner(4242);
    EXPECT_EQ(Updater().Relaunch(runner, c.forwarded), 4242);
    ASSERT_EQ(runner.specs.size(), 1u);
    EXPECT_EQ(runner.specs[0], c.expected);
  }
  RecordingRunner nothing(-1);
  EXPECT_EQ(Updater().Relaunch(nothing, {"a"}), -1);
}

TEST_F(SelfUpdaterTest, SwapWithoutADownloadLeavesTheInstalledBootstrapper) {
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "mac" : "other");
    ScopedPlatformSwitch platform(mac);
    const std::string exe = paths_.BootstrapperExe() + (mac ? ".app" : "");
    State::InstallPaths paths((dir_ / "root").string(), kFileName, std::nullopt, exe);
    Install(mac, "v1", exe);
    SelfUpdater updater(paths, host_, log_, BundleArchive("v2"));
    try {
      updater.Swap();
      ADD_FAILURE() << "no error";
    } catch (const TolvarException& e) {
      EXPECT_EQ(e.Message(), NewBootstrapperMissingMessage);
    }
    EXPECT_EQ(Installed(mac, exe), "v1");
    EXPECT_FALSE(stdfs::exists(paths.BootstrapperOld()));
  }
}

TEST_F(SelfUpdaterTest, FileSwapKeepsTheOldOneAndMakesTheNewOneExecutable) {
  ScopedPlatformSwitch platform(false);
  // The download folder and the bootstrapper's place on two file systems
  // (every move a copy), then on one.
  for (bool cross_device : {true, false}) {
    SCOPED_TRACE(cross_device ? "two file systems" : "one file system");
    std::optional<TolvarTest::CrossDeviceRenames> renames;
    if (cross_device) renames.emplace();
    WriteFileText(paths_.BootstrapperExe(), "v1");
    WriteFileText(paths_.BootstrapperOld(), "v0");  // left by an earlier swap
    WriteFileText(paths_.BootstrapperNew(), "v2");
    ::chmod(paths_.BootstrapperNew().c_str(), 0644);  // as the content source writes it
    Updater().Swap();
    EXPECT_EQ(ReadFileText(paths_.BootstrapperExe()), "v2");
    EXPECT_EQ(ReadFileText(paths_.BootstrapperOld()), "v1");
    EXPECT_FALSE(stdfs::exists(paths_.BootstrapperNew()));
    struct stat st {};
    ASSERT_EQ(::stat(paths_.BootstrapperExe().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(log_->Contains(BootstrapperSwappedLog));
  }

  // The next run's cleanup deletes the kept one; with the slot empty it does
  // nothing and logs nothing.
  Updater().CleanupOld();
  EXPECT_FALSE(stdfs::exists(paths_.BootstrapperOld()));
  EXPECT_EQ(ReadFileText(paths_.BootstrapperExe()), "v2");
  EXPECT_TRUE(log_->Contains(OldBootstrapperDeletedLog));
  const auto entries = log_->Entries().size();
  Updater().CleanupOld();
  EXPECT_EQ(log_->Entries().size(), entries);
}

TEST_F(SelfUpdaterTest, MacSwapReplacesTheBundleAndRemovesTheDownload) {
  ScopedPlatformSwitch platform(true);
  Install(true, "v1", paths_.BootstrapperExe());
  WriteFileText(paths_.BootstrapperNew(), "archive bytes");
  const std::string unpack = paths_.BootstrapperNew() + std::string(BootstrapperUnpackSuffix);
  WriteFileText(stdfs::path(unpack) / "stale", "left by an earlier attempt");
  auto extractor = BundleArchive("v2");
  Updater(extractor).Swap();
  EXPECT_EQ(Installed(true, paths_.BootstrapperExe()), "v2");
  EXPECT_EQ(Installed(true, paths_.BootstrapperOld()), "v1");
  EXPECT_FALSE(stdfs::exists(unpack));
  EXPECT_FALSE(stdfs::exists(paths_.BootstrapperNew()));
  EXPECT_EQ(extractor->runs, 1);
}

TEST_F(SelfUpdaterTest, MacSwapRefusalsLeaveTheInstalledBundle) {
  ScopedPlatformSwitch platform(true);
  struct Case {
    const char* name;
    std::shared_ptr<Abstractions::IArchiveExtractor> extractor;
    std::string message;
  };
  const Case cases[] = {
      {"NoExtractor", nullptr, std::string(NoExtractorMessage)},
      {"ArchiveWithoutTheBundle",
       std::make_shared<TolvarTest::FakeArchiveExtractor>(std::map<std::string, std::string>{{"Other.app/Contents/main", "v2"}}),
       "The bootstrapper archive holds no bundle folder named 'TolvarSetup'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(true, "v1", paths_.BootstrapperExe());
    WriteFileText(paths_.BootstrapperNew(), "archive bytes");
    try {
      Updater(c.extractor).Swap();
      ADD_FAILURE() << "no error";
    } catch (const TolvarException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(Installed(true, paths_.BootstrapperExe()), "v1");
    EXPECT_FALSE(stdfs::exists(paths_.BootstrapperOld()));
  }
}

// The last move of a swap fails: the previous bootstrapper is moved back, so
// a runnable one stays installed, and the error still reaches the caller.
TEST_F(SelfUpdaterTest, SwapFailingAtItsLastMoveLeavesARunnableBootstrapper) {
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "mac" : "other");
    ScopedPlatformSwitch platform(mac);
    TolvarTest::TempDir dir;
    State::InstallPaths paths((dir / "root").string(), kFileName);
    Install(mac, "v1", paths.BootstrapperExe());
    WriteFileText(paths.BootstrapperNew(), mac ? "archive bytes" : "v2");
    bool old_was_moved_aside = false;
    UpdateSeams seams;
    seams.BeforeFinalMove = [&] {
      old_was_moved_aside = !stdfs::exists(paths.BootstrapperExe()) && stdfs::exists(paths.BootstrapperOld());
      throw Core::IOException("injected: disk full");
    };
    SelfUpdater failing(paths, host_, log_, BundleArchive("v2"), std::string(LauncherTool), std::move(seams));
    try {
      failing.Swap();
      ADD_FAILURE() << "no error";
    } catch (const Core::IOException& e) {
      EXPECT_EQ(e.Message(), "injected: disk full");
    }
    EXPECT_TRUE(old_was_moved_aside);
    EXPECT_EQ(Installed(mac, paths.BootstrapperExe()), "v1");
    EXPECT_FALSE(stdfs::exists(paths.BootstrapperOld()));
    EXPECT_TRUE(log_->Contains(SwapFailedRestoredLog));

    // The next attempt, without the fault, completes.
    SelfUpdater(paths, host_, log_, BundleArchive("v2")).Swap();
    EXPECT_EQ(Installed(mac, paths.BootstrapperExe()), "v2");
  }
}

// A swap stopped (a crash) between moving the installed bootstrapper aside
// and moving the new one in: the next run's cleanup brings the kept one back
// instead of deleting the only copy.
TEST_F(SelfUpdaterTest, CleanupAfterAHalfDoneSwapRestoresInsteadOfDeleting) {
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "mac" : "other");
    ScopedPlatformSwitch platform(mac);
    TolvarTest::TempDir dir;
    State::InstallPaths paths((dir / "root").string(), kFileName);
    Install(mac, "v1", paths.BootstrapperOld());
    SelfUpdater updater(paths, host_, log_);
    updater.CleanupOld();
    EXPECT_EQ(Installed(mac, paths.BootstrapperExe()), "v1");
    EXPECT_FALSE(stdfs::exists(paths.BootstrapperOld()));
    EXPECT_TRUE(log_->Contains(OldBootstrapperRestoredLog));
  }
}

TEST_F(SelfUpdaterTest, PrepareDownloadsIntoTheNewSlotAndReportsProgress) {
  const std::string body(20000, 'b');
  WriteFileText(dir_ / "host" / "bootstrapper" / "2.0.0" / kFileName, body);
  const Manifests::ArtifactRef artifact{std::string("bootstrapper/2.0.0/") + kFileName,
                                        Crypto::Sha256Hasher::HashHex(std::string_view(body)), 20000};
  std::vector<UpdateProgress> reports;
  std::mutex mutex;
  Updater().Prepare(artifact, [&](const UpdateProgress& p) {
    std::lock_guard lock(mutex);
    reports.push_back(p);
  }, {});
  EXPECT_EQ(ReadFileText(paths_.BootstrapperNew()), body);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), (UpdateProgress{std::string(DownloadPhase), std::string(BootstrapperItem), 0, 20000, 0.0}));
  EXPECT_EQ(reports.back(), (UpdateProgress{std::string(DownloadPhase), std::string(BootstrapperItem), 20000, 20000, 1.0}));

  // Without a sink nothing is reported and the download happens all the same;
  // a wrong hash fails it.
  stdfs::remove(paths_.BootstrapperNew());
  Updater().Prepare(artifact, nullptr, {});
  EXPECT_EQ(ReadFileText(paths_.BootstrapperNew()), body);
  auto wrong = artifact;
  wrong.Hash = std::string(64, '0');
  EXPECT_THROW(Updater().Prepare(wrong, nullptr, {}), Abstractions::HashMismatchException);
}

// A mirror serving more than the artifact can be is cut off one byte past its
// stated size, or past the download cap when the size is not stated; nothing
// is left in the new slot.
TEST_F(SelfUpdaterTest, PrepareStopsPastTheStatedSizeOrTheCap) {
  const std::string body(20000, 'b');
  WriteFileText(dir_ / "host" / "bootstrapper" / kFileName, body);
  const std::string key = std::string("bootstrapper/") + kFileName;
  struct Case {
    const char* name;
    std::int64_t stated_size;
    std::int64_t cap;
    std::int64_t limit;
  };
  const Case cases[] = {
      {"stated size", 1000, UpdateOptions::DefaultMaxDownloadBytes, 1000},
      {"no stated size", 0, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Manifests::ArtifactRef artifact{key, Crypto::Sha256Hasher::HashHex(std::string_view(body)), c.stated_size};
    try {
      Updater().Prepare(artifact, nullptr, {}, c.cap);
      ADD_FAILURE() << "no error";
    } catch (const Abstractions::ContentTooLargeException& e) {
      EXPECT_EQ(e.Limit(), c.limit);
    }
    EXPECT_FALSE(stdfs::exists(paths_.BootstrapperNew()));
  }
  Updater().Prepare({key, Crypto::Sha256Hasher::HashHex(std::string_view(body)), 0}, nullptr, {}, 20000);
  EXPECT_EQ(ReadFileText(paths_.BootstrapperNew()), body);
}

}  // namespace
}  // namespace TolvarExpress::Engine

namespace TolvarExpress::Engine {
namespace {

// The file branch with real processes: the downloaded successor (written
// without the execute bit) is swapped in and started with the same
// arguments from its own folder.
TEST_F(SelfUpdaterTest, FileBranchStartsTheDownloadedSuccessor) {
  ScopedPlatformSwitch platform(false);
  const stdfs::path marker = dir_ / "started";
  const std::string script = SuccessorScript(marker);
  WriteFileText(dir_ / "host" / "bootstrapper" / kFileName, script);
  WriteFileText(paths_.BootstrapperExe(), "#!/bin/sh\nexit 1\n");
  auto updater = Updater();
  updater.Prepare({std::string("bootstrapper/") + kFileName, Crypto::Sha256Hasher::HashHex(std::string_view(script)),
                   static_cast<std::int64_t>(script.size())},
                  nullptr, {});
  const int pid = updater.SwapAndRelaunch(*Abstractions::SystemProcessRunner::Instance(), {"--channel", "beta two"});
  EXPECT_GT(pid, 0);
  EXPECT_EQ(AwaitFile(marker), "--channel\nbeta two\n" + (dir_ / "root").string() + "\n");
}

// The macOS branch with real processes: the opening tool is a stand-in that
// records its arguments and starts the bundle's executable with the ones
// after the separator.
TEST_F(SelfUpdaterTest, MacBranchStartsTheSwappedBundleThroughTheOpeningTool) {
  ScopedPlatformSwitch platform(true);
  const stdfs::path marker = dir_ / "started";
  const stdfs::path tool = dir_ / "opener";
  WriteFileText(tool,
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opener-args\"\n"
                "bundle=\"$2\"; shift 2; [ \"$1\" = --args ] && shift\n"
                "exec \"$bundle/Contents/MacOS/run\" \"$@\"\n");
  stdfs::permissions(tool, stdfs::perms(0755), stdfs::perm_options::replace);
  Install(true, "v1", paths_.BootstrapperExe());
  WriteFileText(paths_.BootstrapperNew(), "archive bytes");
  auto extractor = std::make_shared<TolvarTest::FakeArchiveExtractor>(
      std::map<std::string, std::string>{{std::string(kFileName) + "/Contents/MacOS/run", SuccessorScript(marker)}});
  SelfUpdater updater(paths_, host_, log_, extractor, tool.string());
  const int pid = updater.SwapAndRelaunch(*Abstractions::SystemProcessRunner::Instance(), {"--channel", "beta"});
  EXPECT_GT(pid, 0);
  const std::string started = AwaitFile(marker);
  EXPECT_EQ(started.substr(0, started.find('\n', started.find('\n') + 1) + 1), "--channel\nbeta\n");
  EXPECT_EQ(ReadFileText(dir_ / "opener-args"), "-n\n" + paths_.BootstrapperExe() + "\n--args\n--channel\nbeta\n");
}

}  // namespace
}  // namespace TolvarExpress::Engine
