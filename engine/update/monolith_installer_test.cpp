/*
 * Runs updates against a temporary folder that holds both the published archive and an install
 * root with bundle 1, then compares the bundle tree, the recorded state and the journal folder
 * with what should be left. Most tests take Release2(), change one aspect of it or of the disk,
 * and pass it to a newly built installer, so successive runs share results through the disk. A
 * fake extractor counts its runs; the full-disk test uses the real archive tool instead. The two
 * static helpers of the installer are tested directly, without an update.
 */
#include "engine/update/monolith_installer.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/abstractions/archive_extractor.hpp"
#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/update/monolith_test_fixture.hpp"
#include "test-support/content_host.hpp"
#include "test-support/cross_device_rename.hpp"
#include "test-support/release_host.hpp"
#include "test-support/scoped_tmpfs.hpp"
#include "test-support/tree_snapshot.hpp"

namespace TolvarExpress::Engine {
namespace {

namespace fs = std::filesystem;
using namespace TolvarTest::Monolith;
using Abstractions::TolvarException;
using Abstractions::UnsafePathException;

// Collects progress reports in arrival order. The sink keeps a pointer to this object, so the log
// must outlive the update. The mutex covers the appending only; tests read the reports after
// Update has returned.
struct ProgressLog {
  std::mutex mutex;
  std::vector<UpdateProgress> reports;
  UpdateProgressSink Sink() {
    return [this](const UpdateProgress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
};

// Builds a report with zero bytes done and no fraction, the form that phase starts take. Byte
// reports carry a count and a fraction, so they are spelled out where they are expected.
UpdateProgress Phase(std::string_view phase, std::optional<std::string_view> item = std::nullopt,
                     std::optional<std::int64_t> total = std::nullopt) {
  return {std::string(phase), item ? std::optional<std::string>(std::string(*item)) : std::nullopt, 0, total,
          std::nullopt};
}

// The expected tree is written to disk and read back through the same snapshot function as the
// installed one, so both sides of a comparison are described alike.
TolvarTest::TreeSnapshot Bundle(int release) {
  TolvarTest::TempDir dir;
  WriteFiles(dir.Path(), BundleFiles(release));
  return TolvarTest::SnapshotTree(dir / BundleName);
}

// Start; the download's start; its byte reports ending at the whole
// archive; apply before unpacking and again before the commit; done.
void ExpectFullRunReports(const std::vector<UpdateProgress>& r) {
  // Six is the shortest full run: start, download start, one byte report, two apply reports and
  // done. Stopping here also keeps the indexing below in range.
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[0], Phase(StartPhase));
  EXPECT_EQ(r[1], Phase(DownloadPhase, MonolithItem, 30));
  // Skips the two reports already checked and stops at the first one of another phase, so i ends
  // up as the index of the first apply report.
  std::size_t i = 2;
  for (; i < r.size() && r[i].Phase == DownloadPhase; ++i) EXPECT_EQ(r[i].Item, std::string(MonolithItem));
  ASSERT_GT(i, 2u) << "no byte report";
  EXPECT_EQ(r[i - 1], (UpdateProgress{std::string(DownloadPhase), std::string(MonolithItem), 30, 30, 1.0}));
  // Exactly three reports may follow the download. With a single byte report i is 3 and the size
  // has to be 6.
  ASSERT_EQ(r.size(), i + 3);
  EXPECT_EQ(r[i], Phase(ApplyPhase, MonolithItem));
  EXPECT_EQ(r[i + 1], Phase(ApplyPhase, MonolithItem));
  EXPECT_EQ(r[i + 2], Phase(DonePhase));
}

// Gives each test its own folder and its own extractor, so the extractor's run count starts at
// zero and no installed state leaks from one test to the next.
class MonolithInstallerTest : public ::testing::Test {
 protected:
  TolvarTest::TempDir dir_;
  std::shared_ptr<TolvarTest::FakeArchiveExtractor> extractor_ = Bundle2Extractor();
  void SetUp() override { BuildFixture(dir_.Path()); }

  // Returns the raw text, so a comparison also notices a rewrite that would parse to the same
  // state.
  std::string StateText() { return Fs::ReadAllText(PathsFor(dir_.Path()).StateFile()); }
  LocalInstallState State() { return StateStore(PathsFor(dir_.Path())).Read(); }
  void ExpectBundle(int release) {
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(Bundle(release), TolvarTest::SnapshotTree(RootOf(dir_.Path()) / BundleName)),
              "");
  }
  // A finished run may remove the journal folder or leave it empty, and both count as clean-up
  // done; a leftover transaction folder fails the check.
  void ExpectNoTransactionFolder() {
    const fs::path journal = PathsFor(dir_.Path()).JournalDir();
    EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));
  }
};

// From release 1 with two more packages recorded: the bundle is replaced, the
// state records only the monolith, the bootstrapper version is kept, and the
// reports come in the documented order.
TEST_F(MonolithInstallerTest, UpdateReplacesTheBundleAndReportsEachPhaseInOrder) {
  auto state = StateOfRelease1();
  // These two entries would survive if Update merged into the old state, so the package count of 1
  // below shows that the state is built anew.
  state.Packages.Set("core", {"core", "1.0.0", OldArchiveHash, std::nullopt});
  state.Packages.Set("extras", {"extras", "1.0.0", OldArchiveHash, std::nullopt});
  StateStore(PathsFor(dir_.Path())).Write(state);

  ProgressLog log;
  EXPECT_EQ(InstallerFor(dir_.Path(), extractor_).Update(Release2(), std::nullopt, log.Sink(), {}),
            UpdateOutcome::Updated);
  ExpectBundle(2);
  ExpectNoTransactionFolder();
  const auto after = State();
  EXPECT_EQ(after.Channel, "stable");
  EXPECT_EQ(after.ReleaseSeq, 2);
  EXPECT_EQ(after.ReleaseId, "r2");
  // This value comes from the state of release 1; nothing in the release provides it.
  EXPECT_EQ(after.BootstrapperVersion, "0.9.0");
  ASSERT_EQ(after.Packages.size(), 1u);
  const auto* app = after.Packages.Find(MonolithPackageName);
  ASSERT_NE(app, nullptr);
  // The package's manifest hash is the hash of the downloaded archive, the value that the next
  // run's up-to-date check compares.
  EXPECT_EQ(*app, (Manifests::InstalledPackage{std::string(MonolithPackageName), "2.0.0", ArchiveHash(), std::nullopt}));

  ExpectFullRunReports(log.reports);
}

// The staging area and the install root on two file systems: the bundle and
// its backup are copied instead of renamed, with the same result.
TEST_F(MonolithInstallerTest, BundleMovesAcrossFileSystems) {
  // Has to exist before Update starts, since the moves to be affected happen during its commit.
  TolvarTest::CrossDeviceRenames renames;
  EXPECT_EQ(InstallerFor(dir_.Path(), extractor_).Update(Release2(), std::nullopt, nullptr, {}),
            UpdateOutcome::Updated);
  ExpectBundle(2);
  ExpectNoTransactionFolder();
  EXPECT_EQ(State().ReleaseSeq, 2);
}

// An empty install root: nothing recorded, no bundle, no control folder.
TEST_F(MonolithInstallerTest, FreshInstallIntoAnEmptyRoot) {
  // Removes the root itself and not just its content, so the update has to create it. The
  // published archive lies beside the root and stays available.
  fs::remove_all(RootOf(dir_.Path()));
  ProgressLog log;
  EXPECT_EQ(InstallerFor(dir_.Path(), extractor_).Update(Release2(), std::nullopt, log.Sink(), {}),
            UpdateOutcome::Updated);
  ExpectBundle(2);
  ExpectNoTransactionFolder();
  const auto state = State();
  EXPECT_EQ(state.ReleaseSeq, 2);
  // With no state file the read still succeeds and yields an empty bootstrapper version, which
  // Update carries over unchanged.
  EXPECT_EQ(state.BootstrapperVersion, "");
  ASSERT_EQ(state.Packages.size(), 1u);
  ExpectFullRunReports(log.reports);
}

// The recorded version and hash differ from the release in letter case only, "2.0.0-RC" against
// "2.0.0-rc" and lower against upper case, so the update must end at the up-to-date check.
TEST_F(MonolithInstallerTest, AlreadyInstalledReportsOnlyTheStartAndTouchesNothing) {
  auto state = StateOfRelease1();
  state.Packages.Set(std::string(MonolithPackageName),
                     {std::string(MonolithPackageName), "2.0.0-RC", ArchiveHash(), std::nullopt});
  StateStore(PathsFor(dir_.Path())).Write(state);
  // Removed beforehand, so its absence at the end shows that Update returned before creating the
  // control folders.
  fs::remove_all(PathsFor(dir_.Path()).JournalDir());
  auto release = Release2();
  release.MacApp->Version = "2.0.0-rc";
  for (auto& c : release.MacApp->Artifact.Hash) c = static_cast<char>(std::toupper(c));
  const std::string before = StateText();

  ProgressLog log;
  EXPECT_EQ(InstallerFor(dir_.Path(), extractor_).Update(release, UpdateOptions{}, log.Sink(), {}),
            UpdateOutcome::NoChange);
  EXPECT_EQ(log.reports, std::vector<UpdateProgress>{Phase(StartPhase)});
  EXPECT_EQ(StateText(), before);
  EXPECT_FALSE(fs::exists(PathsFor(dir_.Path()).JournalDir()));
  EXPECT_EQ(extractor_->runs, 0);
  // The folder on disk is still bundle 1 although the state claims release 2's archive. The check
  // trusts the record and the folder's existence, so the old content has to remain.
  ExpectBundle(1);
}

// The first row matches in everything, and the second differs in letter case alone. Each later row
// breaks one condition: folder, version, hash or package name.
TEST(MonolithIsAlreadyInstalledTest, Table) {
  TolvarTest::TempDir dir;
  const std::string bundle = (dir / "App.app").string();
  const std::string missing = (dir / "Gone.app").string();
  fs::create_directories(bundle);
  const std::string hash(64, 'a');
  const Manifests::MonolithRef monolith{{"k", hash, 1}, "App.app", "2.0.0-beta"};
  struct Case {
    const char* name;
    std::optional<Manifests::InstalledPackage> recorded;
    std::string bundle_path;
    bool installed;
  };
  const std::string name(MonolithPackageName);
  const Case cases[] = {
      {"Same", Manifests::InstalledPackage{name, "2.0.0-beta", hash, std::nullopt}, bundle, true},
      {"OtherLetterCase", Manifests::InstalledPackage{name, "2.0.0-BETA", std::string(64, 'A'), std::nullopt}, bundle,
       true},
      {"BundleFolderDeleted", Manifests::InstalledPackage{name, "2.0.0-beta", hash, std::nullopt}, missing, false},
      {"OtherVersion", Manifests::InstalledPackage{name, "2.0.1", hash, std::nullopt}, bundle, false},
      {"OtherHash", Manifests::InstalledPackage{name, "2.0.0-beta", std::string(64, 'b'), std::nullopt}, bundle,
       false},
      {"NotRecorded", std::nullopt, bundle, false},
      {"RecordedUnderAnotherName", Manifests::InstalledPackage{"other", "2.0.0-beta", hash, std::nullopt}, bundle,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalInstallState state;
    // The row without a record leaves the package list empty, so the lookup finds nothing and the
    // answer must be false, not a crash.
    if (c.recorded) state.Packages.Set(c.recorded->Name, *c.recorded);
    EXPECT_EQ(MonolithInstaller::IsAlreadyInstalled(state, monolith, c.bundle_path), c.installed);
  }
}

// The record alone would make this release up to date; the missing folder must outweigh it. One
// extractor run shows that the whole download and unpack path was taken.
TEST_F(MonolithInstallerTest, SameReleaseWithItsBundleFolderDeletedIsInstalledAgain) {
  auto state = StateOfRelease1();
  state.Packages.Set(std::string(MonolithPackageName),
                     {std::string(MonolithPackageName), "2.0.0", ArchiveHash(), std::nullopt});
  StateStore(PathsFor(dir_.Path())).Write(state);
  fs::remove_all(RootOf(dir_.Path()) / BundleName);
  EXPECT_EQ(InstallerFor(dir_.Path(), extractor_).Update(Release2(), std::nullopt, nullptr, {}),
            UpdateOutcome::Updated);
  ExpectBundle(2);
  EXPECT_EQ(extractor_->runs, 1);
}

// Refusals raised before anything is created: the install root is exactly
// as it was (no transaction folder, no download, no unpacking).
TEST_F(MonolithInstallerTest, RefusalsBeforeAnyDownloadLeaveTheRootUnchanged) {
  struct Case {
    const char* name;
    std::function<void(ReleaseManifest&, UpdateOptions&)> change;
    std::string message;  // empty: UnsafePathException
  };
  const Case cases[] = {
      {"NoMacApp", [](ReleaseManifest& r, UpdateOptions&) { r.MacApp.reset(); },
       "The release r2 has no macOS application"},
      {"NoMacLaunch", [](ReleaseManifest& r, UpdateOptions&) { r.MacLaunch.reset(); },
       "The release r2 has no macOS launch specification"},
      {"RollbackOnTheSameChannelOtherCase",
       [](ReleaseManifest& r, UpdateOptions&) {
         // Only the letter case of the channel differs, so it still counts as the installed
         // channel. Sequence 0 is below the installed 1, and the message quotes the installed
         // spelling "stable".
         r.Channel = "Stable";
         r.ReleaseSeq = 0;
       },
       "Rollback refused: release sequence 0 is below the installed 1 on channel stable"},
      {"LaunchPathEscapesTheRoot", [](ReleaseManifest& r, UpdateOptions&) { r.MacLaunch->Bin = "../App.app"; }, ""},
      {"AbsoluteLaunchPath", [](ReleaseManifest& r, UpdateOptions&) { r.MacLaunch->Bin = "/Applications/App.app"; },
       ""},
      {"LaunchPathIsTheControlFolder", [](ReleaseManifest& r, UpdateOptions&) { r.MacLaunch->Bin = ".tolvar"; }, ""},
      {"LaunchPathIsTheBootstrapper", [](ReleaseManifest& r, UpdateOptions&) { r.MacLaunch->Bin = "Bootstrapper"; },
       ""},
  };
  // Taken away before the snapshot, so a journal folder created by a refused update would show up
  // as a difference.
  fs::remove_all(PathsFor(dir_.Path()).JournalDir());
  // One snapshot of the whole temporary folder serves all cases, because each refusal has to leave
  // it untouched for the next.
  const auto before = TolvarTest::SnapshotTree(dir_.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = Release2();
    UpdateOptions options;
    c.change(release, options);
    ProgressLog log;
    auto installer = InstallerFor(dir_.Path(), extractor_);
    try {
      installer.Update(release, options, log.Sink(), {});
      ADD_FAILURE() << "no error";
    } catch (const UnsafePathException&) {
      // Arriving here is right only for the path cases, whose expected message is empty; a case
      // that expects a text fails on this comparison.
      EXPECT_EQ(c.message, "");
    } catch (const TolvarException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // The start is reported before the refusals and the download report comes after them, so
    // exactly one report may exist.
    EXPECT_EQ(log.reports, std::vector<UpdateProgress>{Phase(StartPhase)});
    EXPECT_EQ(TolvarTest::DescribeTreeDifferences(before, TolvarTest::SnapshotTree(dir_.Path())), "");
  }
}

// Releases that pass the guard: rollback allowed, another channel, an equal
// sequence with another archive.
TEST_F(MonolithInstallerTest, ReleasesTheRollbackGuardLetThroughAreInstalled) {
  struct Case {
    const char* name;
    const char* channel;
    std::int64_t seq;
    bool allow;
  };
  // The installed release is sequence 1 on "stable". The first case goes below it with permission,
  // the second goes below it on another channel, and the third equals it, which is not a rollback.
  const Case cases[] = {{"AllowRollback", "stable", 0, true},
                        {"OtherChannel", "beta", 0, false},
                        {"EqualSequence", "stable", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left release 2 installed, so state and bundle are both reset; otherwise
    // the guard would compare with the wrong sequence and the bundle check would prove nothing.
    StateStore(PathsFor(dir_.Path())).Write(StateOfRelease1());
    fs::remove_all(RootOf(dir_.Path()) / BundleName);
    WriteFiles(RootOf(dir_.Path()), BundleFiles(1));
    auto release = Release2();
    release.Channel = c.channel;
    release.ReleaseSeq = c.seq;
    UpdateOptions options;
    options.AllowRollback = c.allow;
    EXPECT_EQ(InstallerFor(dir_.Path(), extractor_).Update(release, options, nullptr, {}), UpdateOutcome::Updated);
    ExpectBundle(2);
    // An allowed rollback really lowers the recorded sequence, here from 1 to 0, so later runs are
    // judged against the lower number.
    EXPECT_EQ(State().ReleaseSeq, c.seq);
    EXPECT_EQ(State().Channel, c.channel);
  }
}

// An archive without the named bundle, and bundle names that would reach
// outside the unpack folder: the installed bundle stays, and no folder from
// outside the unpack folder is moved (a decoy sits where each escaping name
// would lead).
TEST_F(MonolithInstallerTest, MissingOrEscapingBundleNameLeavesTheInstalledBundle) {
  const fs::path decoy = dir_ / "decoy";
  WriteFiles(decoy, {{"keep.txt", "outside the unpack folder"}});
  struct Case {
    const char* name;
    std::string bundle_name;
    bool unsafe;
  };
  // The ".." case leads to the staged folder, which exists because it holds the archive, so the
  // folder check alone would accept it; the path confinement has to refuse it. In the inner case
  // the first ".." merely undoes "App.app" and the others climb out.
  const Case cases[] = {
      {"NotInTheArchive", "Other.app", false},
      {"ParentSegments", "../../../../../../decoy", true},
      {"AbsolutePath", decoy.string(), true},
      {"DotDot", "..", true},
      {"InnerDotDot", "App.app/../../../../../../../decoy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = Release2();
    release.MacApp->BundleName = c.bundle_name;
    try {
      InstallerFor(dir_.Path(), extractor_).Update(release, std::nullopt, nullptr, {});
      ADD_FAILURE() << "no error";
    } catch (const UnsafePathException&) {
      EXPECT_TRUE(c.unsafe);
    } catch (const TolvarException& e) {
      EXPECT_FALSE(c.unsafe);
      EXPECT_EQ(e.Message(), "The application archive of release r2 holds no bundle folder 'Other.app'");
    }
    // Checked after every case, since all of them fail after unpacking but before the commit, the
    // last point at which the installed bundle is still untouched.
    ExpectBundle(1);
    EXPECT_EQ(TolvarTest::ReadFileText(decoy / "keep.txt"), "outside the unpack folder");
    EXPECT_EQ(State().ReleaseSeq, 1);
  }
  // The transaction folders left behind hold no journal: the next run's
  // recovery discards them and installs the release.
  EXPECT_EQ(InstallerFor(dir_.Path(), extractor_).Update(Release2(), std::nullopt, nullptr, {}),
            UpdateOutcome::Updated);
  ExpectBundle(2);
  ExpectNoTransactionFolder();
}

// An archive longer than the release states (a hostile or broken mirror) is
// cut off one byte past the stated size, before its hash could be taken; an
// archive of unstated size is cut off at the options' download cap. The
// installed bundle and state stay.
TEST_F(MonolithInstallerTest, ArchiveDownloadStopsPastTheStatedSizeOrTheCap) {
  // The real 30 bytes come first and 4 MiB of padding follows, 4194334 bytes in all, far beyond
  // both limits below. A reader that silently stopped at 30 bytes would hold the right archive, so
  // the test insists on an error.
  const std::string oversized = std::string(ArchiveBytes) + std::string(4 << 20, 'z');
  TolvarTest::WriteFileText(dir_ / "host" / ArchiveKey, oversized);
  const std::string before = StateText();
  struct Case {
    const char* name;
    std::int64_t stated_size;
    // limit is the number the exception must report, which tells whether the stated size or the
    // cap was applied.
    std::int64_t cap;
    std::int64_t limit;
  };
  const Case cases[] = {
      {"stated size", 30, UpdateOptions::DefaultMaxDownloadBytes, 30},
      {"no stated size", 0, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = Release2();
    // A size of 0 stands for no stated size and makes the download fall back to MaxDownloadBytes.
    release.MacApp->Artifact.Size = c.stated_size;
    UpdateOptions options;
    options.MaxDownloadBytes = c.cap;
    try {
      InstallerFor(dir_.Path(), extractor_).Update(release, options, nullptr, {});
      ADD_FAILURE() << "no error";
    } catch (const Abstractions::ContentTooLargeException& e) {
      EXPECT_EQ(e.Key(), ArchiveKey);
      EXPECT_EQ(e.Limit(), c.limit);
    }
    EXPECT_EQ(StateText(), before);
    ExpectBundle(1);
  }
}

// The project's archive tool, run while another program's file fills the
// install root's file system but for `leave_free` bytes; the file goes as
// soon as the tool is done.
class FullDiskExtractor final : public Abstractions::IArchiveExtractor {
 public:
  // Keeps a reference to the disk, so the mount must outlive the extractor.
  FullDiskExtractor(const TolvarTest::ScopedTmpfs& disk, std::size_t leave_free)
      : disk_(disk), leave_free_(leave_free) {}

  void Extract(const fs::path& archive, const fs::path& destination, std::stop_token token) override {
    const fs::path filler = disk_.Path() / "filler";
    // Filling happens here, after the download, so the archive is already stored in full and only
    // the unpacking runs out of space.
    disk_.Fill(filler, leave_free_);
    try {
      Abstractions::DittoArchiveExtractor::Instance()->Extract(archive, destination, token);
    } catch (...) {
      // The filler goes on the failing path too, otherwise the next run would meet a full disk;
      // the bare throw passes the tool's own exception on.
      fs::remove(filler);
      throw;
    }
    fs::remove(filler);
  }

 private:
  const TolvarTest::ScopedTmpfs& disk_;
  std::size_t leave_free_;
};

// The disk fills up for a moment while the archive of release 2 is unpacked:
// the update fails with the tool's error before its commit, release 1 and its
// state stay as they were, and the next run installs release 2 whole. (Taking
// the unpacked bundle for release 2 would record its hash, and every later
// run would find it installed.)
TEST(MonolithInstallerDiskTest, DiskFullWhileUnpackingFailsTheUpdateAndTheNextRunInstallsTheRelease) {
  // Declared before the mount, so it is destroyed after it: the file system inside the folder has
  // to go first.
  TolvarTest::TempDir dir;
  std::string why_not;
  auto disk = TolvarTest::ScopedTmpfs::Mount(RootOf(dir.Path()), 4 << 20, why_not);
  if (!disk) GTEST_SKIP() << why_not;
  // Built after mounting, because a mount hides whatever already lies in the folder beneath it.
  BuildFixture(dir.Path());
  const fs::path bundle2 = dir / "src" / BundleName;
  WriteFiles(dir / "src", BundleFiles(2));
  // The payload is 1048576 bytes while the extractor leaves 262144 free, so unpacking must fail
  // partway through this file.
  TolvarTest::WriteFileText(bundle2 / "Contents/Resources/payload.bin", TolvarTest::PatternBytes(1 << 20));
  const std::string zip = TolvarTest::ZipFolder(bundle2, BundleName);
  TolvarTest::WriteFileText(dir / "host" / ArchiveKey, zip);
  auto release = Release2();
  // Hash and size have to describe the new archive. With the fixture's size of 30 the download
  // would be cut off before the extractor ever ran.
  release.MacApp->Artifact.Hash = Crypto::Sha256Hasher::HashHex(std::string_view(zip));
  release.MacApp->Artifact.Size = static_cast<std::int64_t>(zip.size());
  const fs::path state_file = PathsFor(dir.Path()).StateFile();
  const std::string state_before = Fs::ReadAllText(state_file);

  try {
    InstallerFor(dir.Path(), std::make_shared<FullDiskExtractor>(*disk, 256 * 1024))
        .Update(release, std::nullopt, nullptr, {});
    ADD_FAILURE() << "the update did not fail";
  } catch (const Core::InvalidOperationException& e) {
    // The message must name both the entry and the system's reason, so a failure from some other
    // cause does not pass for the full disk.
    EXPECT_NE(e.Message().find("'App.app/Contents/Resources/payload.bin'"), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("No space left on device"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(Bundle(1),
                                                TolvarTest::SnapshotTree(RootOf(dir.Path()) / BundleName)),
            "");
  EXPECT_EQ(Fs::ReadAllText(state_file), state_before);

  // The same release with the plain tool must give Updated; NoChange would mean that the failed
  // run had recorded the release.
  EXPECT_EQ(InstallerFor(dir.Path(), Abstractions::DittoArchiveExtractor::Instance())
                .Update(release, std::nullopt, nullptr, {}),
            UpdateOutcome::Updated);
  // Compared with the source folder, payload included, so a bundle left partly unpacked would be
  // noticed.
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(TolvarTest::SnapshotTree(bundle2),
                                                TolvarTest::SnapshotTree(RootOf(dir.Path()) / BundleName)),
            "");
  const auto state = StateStore(PathsFor(dir.Path())).Read();
  EXPECT_EQ(state.ReleaseSeq, 2);
  const auto* app = state.Packages.Find(MonolithPackageName);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->ManifestHash, release.MacApp->Artifact.Hash);
  const fs::path journal = PathsFor(dir.Path()).JournalDir();
  // Covers both runs: the folder left by the failed one must be gone as well.
  EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));
}

TEST(MonolithShortTest, CutsToTwelveCharacters) {
  EXPECT_EQ(MonolithInstaller::Short("abcdef12"), "abcdef12");
  EXPECT_EQ(MonolithInstaller::Short("abcdef123456"), "abcdef123456");
  // Of 64 characters the first 12 are kept, all of them "f"; a cut from the other end would give
  // "0123456789ab".
  EXPECT_EQ(MonolithInstaller::Short(std::string(52, 'f') + "0123456789ab"), "ffffffffffff");
  EXPECT_EQ(MonolithInstaller::Short(""), "");
}

}  // namespace
}  // namespace TolvarExpress::Engine
