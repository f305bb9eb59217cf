#include "engine/fs/folder_beneath.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/fs/atomic_file.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/tree_snapshot.hpp"

namespace TolvarExpress::Fs {
namespace {

namespace stdfs = std::filesystem;
using TolvarTest::WriteFileText;

// A walk from the root passes real folders only: a link (to a folder inside
// or outside the root) or a file where a folder is needed ends it, whether it
// may create folders or not; what the link points to is never touched.
TEST(FolderBeneath, NeverPassesALinkOrAFile) {
  TolvarTest::TempDir dir;
  const stdfs::path root = dir / "root";
  WriteFileText(dir / "outside/file", "outside");
  WriteFileText(root / "real/file", "inside");
  WriteFileText(root / "a-file", "a file");
  stdfs::create_directory_symlink(dir / "outside", root / "out-link");
  stdfs::create_directory_symlink("real", root / "in-link");
  const auto outside_before = TolvarTest::SnapshotTree(dir / "outside");
  struct Case {
    const char* path;
    bool reached;
  };
  const Case cases[] = {
      {"real/file", true},     {"real/new/deeper/x", false}, {"out-link/file", false},
      {"in-link/file", false}, {"a-file/x", false},          {"out-link/sub/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = (root / c.path).string();
    const auto folder = FolderBeneath::TryOpenParent(root.string(), path);
    EXPECT_EQ(folder.has_value(), c.reached);
    EXPECT_EQ(TypeBeneath(root.string(), path), c.reached ? EntryType::File : EntryType::Missing);
    if (std::string(c.path).find("link") != std::string::npos) {
      try {
        FolderBeneath::OpenParent(root.string(), path, true);
        ADD_FAILURE() << "walked through a link";
      } catch (const Core::IOException& e) {
        EXPECT_NE(std::string(e.what()).find(std::string(LinkInTheWayOpening)), std::string::npos)
            << e.what();
      }
    }
  }
  EXPECT_THROW(FolderBeneath::OpenParent(root.string(), (root / "a-file/x").string(), true),
               Core::IOException);
  EXPECT_EQ(TolvarTest::DescribeTreeDifferences(outside_before, TolvarTest::SnapshotTree(dir / "outside")),
            "");

  // Creating: the missing folders are made, real ones.
  const auto made = FolderBeneath::OpenParent(root.string(), (root / "real/new/deeper/x").string(), true);
  EXPECT_EQ(made.Path(), (root / "real/new/deeper").string());
  EXPECT_TRUE(stdfs::is_directory(root / "real/new/deeper") && !stdfs::is_symlink(root / "real/new/deeper"));
  AtomicFile::Move(EntryAt::Path((root / "real/file").string()), made.Target(), false);
  EXPECT_EQ(TolvarTest::ReadFileText(root / "real/new/deeper/x"), "inside");

  // Only paths inside the root.
  for (const char* path : {"/elsewhere/x", ""})
    EXPECT_THROW(FolderBeneath::TryOpenParent(root.string(), path), Core::InvalidOperationException) << path;
  EXPECT_THROW(FolderBeneath::TryOpenParent(root.string(), root.string()), Core::InvalidOperationException);
  EXPECT_THROW(FolderBeneath::TryOpenParent(root.string(), (root.string() + "-sibling/x")),
               Core::InvalidOperationException);
}

// Folders made only of folders go; a file or a link anywhere in the tree
// keeps it (and the link's target is not looked into).
TEST(FolderBeneath, EmptyFoldersGoAndOnlyThose) {
  TolvarTest::TempDir dir;
  stdfs::create_directories(dir / "empty/a/b");
  stdfs::create_directories(dir / "empty/c");
  RemoveEmptyFolders(EntryAt::Path((dir / "empty").string()));
  EXPECT_FALSE(stdfs::exists(dir / "empty"));

  WriteFileText(dir / "target/x", "x");
  stdfs::create_directories(dir / "linked/a");
  stdfs::create_directory_symlink(dir / "target", dir / "linked/a/link");
  stdfs::create_directories(dir / "held/a/b");
  WriteFileText(dir / "held/a/file", "f");
  for (const char* name : {"linked", "held"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(RemoveEmptyFolders(EntryAt::Path((dir / name).string())), Core::IOException);
    EXPECT_TRUE(stdfs::exists(dir / name));
  }
  EXPECT_EQ(TolvarTest::ReadFileText(dir / "target/x"), "x");
}

}  // namespace
}  // namespace TolvarExpress::Fs
