#include "Quarn.Installer/Tolvar/bootstrapper_placement.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "engine/core/exceptions.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/unprivileged_child.hpp"

namespace {

namespace fs = std::filesystem;
using Quarn::Tolvar::BootstrapperPlacement;

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Fixture {
  TolvarTest::TempDir dir;
  fs::path downloads = dir / "Downloads";
  fs::path root = dir / "root";
  fs::path running = downloads / "quarn-installer";
  fs::path target = root / "quarn-installer";
  Fixture() {
    fs::create_directories(downloads);
    fs::create_directories(root);
    TolvarTest::WriteFileText(running, "new installer");
  }
  // Nothing but the target in the folder: no temporary sibling stays.
  std::vector<std::string> RootEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    return names;
  }
};

// The placement fills an empty place only: no file there, or no installer
// version recorded for what is there. A placed and recorded installer is
// replaced by the self-updater alone, so an older download never downgrades
// it and a newer one waits for the offer; only a copy of the recorded version
// itself mends other bytes in place (a damaged file).
TEST(BootstrapperPlacementTest, CopiesTheRunningProgramOnlyIntoAnEmptyOrDamagedPlace) {
  ::umask(077);  // a strict umask must not leave the copy unrunnable
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // the target's bytes before
    std::string recorded;                 // the installer version recorded
    std::string own;                      // the running copy's version
    bool placed;
  };
  const Case cases[] = {
      {"first placement", std::nullopt, "", "1.0.0", true},
      {"a recorded installer whose file is gone", std::nullopt, "1.1.0", "1.0.0", true},
      {"an unrecorded installer in place is replaced", "old installer", "", "1.0.0", true},
      {"a newer recorded installer in place is left alone", "other installer", "1.1.0", "1.0.0", false},
      {"an older recorded installer waits for the self-updater", "other installer", "1.0.0", "1.1.0", false},
      {"a copy of unknown version leaves a recorded one alone", "other installer", "1.0.0", "", false},
      {"a damaged installer of the running copy's version is mended", "new ins", "1.0.0", "1.0.0", true},
      {"the same bytes in place are left alone", "new installer", "", "1.0.0", false},
      {"the same bytes of the recorded version are left alone", "new installer", "1.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.existing) TolvarTest::WriteFileText(f.target, *c.existing);
    const ino_t before = InodeOf(f.target);
    EXPECT_EQ(BootstrapperPlacement::Place(f.running.string(), f.target.string(), c.recorded, c.own),
              c.placed);
    EXPECT_EQ(TolvarTest::ReadFileText(f.target), c.placed ? "new installer" : c.existing.value_or(""));
    EXPECT_EQ(InodeOf(f.target) == before, !c.placed);
    if (c.placed) {
      EXPECT_EQ(fs::status(f.target).permissions(), fs::perms(BootstrapperPlacement::PlacedFileMode));
    }
    EXPECT_EQ(f.RootEntries(), std::vector<std::string>{"quarn-installer"});
  }
  ::umask(022);
}

// The running program's bytes come from its image (on Linux its open
// executable), so a download deleted while the installer runs still places.
TEST(BootstrapperPlacementTest, TheProgramIsReadFromItsImage) {
  Fixture f;
  const fs::path image = f.dir / "image";
  TolvarTest::WriteFileText(image, "running image");
  fs::remove(f.running);
  EXPECT_TRUE(BootstrapperPlacement::Place(f.running.string() + " (deleted)", f.target.string(), "", "",
                                           image.string()));
  EXPECT_EQ(TolvarTest::ReadFileText(f.target), "running image");
}

TEST(BootstrapperPlacementTest, AProgramRunningInPlaceIsNeverCopied) {
  Fixture f;
  TolvarTest::WriteFileText(f.target, "in place");
  // The same file, also when reached through a symbolic link to its folder.
  fs::create_directory_symlink(f.root, f.dir / "linked-root");
  EXPECT_FALSE(BootstrapperPlacement::Place(f.target.string(), f.target.string(), "", ""));
  EXPECT_FALSE(BootstrapperPlacement::Place((f.dir / "linked-root/quarn-installer").string(),
                                            f.target.string(), "", ""));
  // A program inside a bundle at the location.
  fs::path bundle = f.root / "Quarn.app";
  TolvarTest::WriteFileText(bundle / "Contents/MacOS/quarn", "bundled");
  EXPECT_FALSE(
      BootstrapperPlacement::Place((bundle / "Contents/MacOS/quarn").string(), bundle.string(), "", ""));
  EXPECT_EQ(TolvarTest::ReadFileText(f.target), "in place");
}

TEST(BootstrapperPlacementTest, AnUnwritableLocationIsRaisedAndLeavesNothingBehind) {
  Fixture f;
  TolvarTest::WriteFileText(f.target, "old installer");
  // Readable by anyone, so only the location's folder refuses.
  fs::permissions(f.dir.Path(), fs::perms(0755));
  fs::permissions(f.downloads, fs::perms(0755));
  fs::permissions(f.running, fs::perms(0644));
  fs::permissions(f.root, fs::perms(0555));
  const int code = TolvarTest::RunWithoutFilePrivileges([&] {
    try {
      BootstrapperPlacement::Place(f.running.string(), f.target.string(), "", "");
      return 1;
    } catch (const TolvarExpress::Core::UnauthorizedAccessException&) {
      return 0;
    } catch (...) {
      return 2;
    }
  });
  fs::permissions(f.root, fs::perms(0755));
  if (code == TolvarTest::kNoUnprivilegedChild) GTEST_SKIP() << "no unprivileged child available";
  EXPECT_EQ(code, 0) << "1: placed anyway, 2: another error";
  EXPECT_EQ(TolvarTest::ReadFileText(f.target), "old installer");
  EXPECT_EQ(f.RootEntries(), std::vector<std::string>{"quarn-installer"});
}

}  // namespace
