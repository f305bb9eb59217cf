/*
 * Compares derived paths with literal ones, with and without overrides, and checks which relative
 * paths are refused for content. Roots such as /opt/app need not exist, because those tests deal
 * in path strings only; the last test creates real folders, inside a temporary directory. Tables
 * of cases run in loops under SCOPED_TRACE, so a failure names the entry that caused it.
 */
#include "engine/state/install_paths.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::State {
namespace {

namespace stdfs = std::filesystem;
using Abstractions::UnsafePathException;

// Asks the system directly, so the expected value for relative roots does not come from the code
// under test.
std::string Cwd() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer);
}

TEST(InstallPaths, LayoutWithoutOverrides) {
  for (const char* root : {"/opt/app", "/opt/app/", "/opt/./app"}) {
    SCOPED_TRACE(root);
    InstallPaths p(root, "Boot.app");
    // Root() keeps a trailing slash but drops a "./" segment. The derived paths are the same for
    // all three spellings, because joining does not double the slash.
    const std::string r = std::string(root) == "/opt/app/" ? "/opt/app/" : "/opt/app";
    const std::string c = "/opt/app/.tolvar";
    EXPECT_EQ(p.Root(), r);
    EXPECT_EQ(p.BootstrapperFileName(), "Boot.app");
    EXPECT_EQ(p.ControlDir(), c);
    EXPECT_EQ(p.StateFile(), c + "/state.json");
    EXPECT_EQ(p.StateBackupFile(), c + "/state.json.bak");
    EXPECT_EQ(p.JournalDir(), c + "/journal");
    EXPECT_EQ(p.CacheDir(), c + "/cache");
    EXPECT_EQ(p.LockFile(), c + "/install.lock");
    EXPECT_EQ(p.BootstrapperExe(), "/opt/app/Boot.app");
    EXPECT_EQ(p.BootstrapperNew(), c + "/Boot.app.new");
    EXPECT_EQ(p.BootstrapperOld(), c + "/Boot.app.old");
    EXPECT_EQ(p.TxnDir("t1"), c + "/journal/t1");
    EXPECT_EQ(p.TxnJournalFile("t1"), c + "/journal/t1/journal.json");
    EXPECT_EQ(p.TxnStagedDir("t1"), c + "/journal/t1/staged");
    EXPECT_EQ(p.TxnBackupDir("t1"), c + "/journal/t1/backup");
  }
}

TEST(InstallPaths, OverridesAndRelativeRoots) {
  // Only the control folder moves: the bootstrapper stays in /opt/app, while its new slot follows
  // to /var/ctl.
  InstallPaths control("/opt/app", "boot", "/var/ctl");
  EXPECT_EQ(control.StateFile(), "/var/ctl/state.json");
  EXPECT_EQ(control.StateBackupFile(), "/var/ctl/state.json.bak");
  EXPECT_EQ(control.LockFile(), "/var/ctl/install.lock");
  EXPECT_EQ(control.TxnDir("x"), "/var/ctl/journal/x");
  EXPECT_EQ(control.CacheDir(), "/var/ctl/cache");
  EXPECT_EQ(control.BootstrapperNew(), "/var/ctl/boot.new");
  EXPECT_EQ(control.BootstrapperExe(), "/opt/app/boot");

  // The override is normalised, but its name b2 does not reach the slots in the control folder,
  // which are still named after boot.
  InstallPaths boot("/opt/app", "boot", std::nullopt, "/usr/bin/../bin/b2");
  EXPECT_EQ(boot.BootstrapperExe(), "/usr/bin/b2");
  EXPECT_EQ(boot.BootstrapperNew(), "/opt/app/.tolvar/boot.new");
  EXPECT_EQ(boot.BootstrapperOld(), "/opt/app/.tolvar/boot.old");

  // Root and control folder are each resolved against the current folder, so ctl does not end up
  // inside data/app.
  InstallPaths relative("data/app", "sub/../boot", "ctl");
  EXPECT_EQ(relative.Root(), Cwd() + "/data/app");
  EXPECT_EQ(relative.ControlDir(), Cwd() + "/ctl");
  EXPECT_EQ(relative.BootstrapperFileName(), "sub/../boot");  // kept as passed

  // An empty override is not the same as none: it is present, gets resolved and raises, whereas
  // std::nullopt selects the default place.
  EXPECT_THROW(InstallPaths("/opt/app", "boot", ""), Core::ArgumentException);
  EXPECT_THROW(InstallPaths("/opt/app", "boot", std::nullopt, ""), Core::ArgumentException);
  EXPECT_THROW(InstallPaths("", "boot"), Core::ArgumentException);
}

TEST(InstallPaths, ResolvesInstalledFilesUnderTheRoot) {
  InstallPaths p("/opt/app", "boot");
  EXPECT_EQ(p.ResolveInstalledFile("app", "bin/tool"), "/opt/app/app/bin/tool");
  // Backslashes count as separators, and the outer spaces are trimmed: the parts become a/b and
  // c/d.
  EXPECT_EQ(p.ResolveInstalledFile("a\\b ", " c\\d"), "/opt/app/a/b/c/d");
  EXPECT_EQ(p.ResolveUnderRoot("x/y"), "/opt/app/x/y");
  struct Case {
    const char* target_root;
    const char* path;
  };
  // Covers an empty part on either side, climbing with "..", an absolute target root and a
  // trailing slash, which is refused and not trimmed as spaces are.
  const Case rejected[] = {{"", "x"},     {"app", ""},  {"..", "x"}, {"app", "../../etc"},
                           {"/etc", "x"}, {"app/", "x"}};
  for (const auto& c : rejected) {
    SCOPED_TRACE(std::string(c.target_root) + " | " + c.path);
    EXPECT_THROW(p.ResolveInstalledFile(c.target_root, c.path), UnsafePathException);
  }
  EXPECT_THROW(p.ResolveUnderRoot("../x"), UnsafePathException);
}

// Content never lands in the control folder or on the installer's own
// bootstrapper and its slots, in any letter case; names that merely start
// alike are ordinary content.
TEST(InstallPaths, ReservedPlacesAreUnsafeForContent) {
  InstallPaths p("/opt/app", "boot");
  struct Case {
    const char* target_root;
    const char* path;
    bool reserved;
  };
  // The joined path decides, not the part alone: app with .tolvar gives /opt/app/app/.tolvar,
  // which lies in no reserved place, whereas .tolvar/cache with chunks/ab lies inside the control
  // folder. The entry boot with Contents/main is refused because a reserved place covers
  // everything below it.
  const Case cases[] = {
      {".tolvar", "state.json", true},     {".TOLVAR", "journal/x", true},  {"Boot", "x", true},
      {".tolvar/cache", "chunks/ab", true}, {"boot", "Contents/main", true}, {"Boot.new", "x", true},
      {"boot.old", "x", true},             {".tolvar/boot.new", "x", true}, {".tolvarx", "x", false},
      {"app", ".tolvar", false},           {"bootx", "x", false},           {"app", "boot", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target_root) + " | " + c.path);
    if (c.reserved) {
      EXPECT_THROW(p.ResolveInstalledFile(c.target_root, c.path), UnsafePathException);
    } else {
      EXPECT_NO_THROW(p.ResolveInstalledFile(c.target_root, c.path));
    }
  }
  // Apart from .tolvar/state.json, these name a reserved place itself, so they match by equal
  // length and not by a following slash. BOOT.old is the slot beside the bootstrapper in another
  // letter case.
  for (const char* launch : {".tolvar", ".tolvar/state.json", "boot", "BOOT.old"}) {
    SCOPED_TRACE(launch);
    EXPECT_THROW(p.ResolveContentPath(launch), UnsafePathException);
  }
  EXPECT_EQ(p.ResolveContentPath("App.app"), "/opt/app/App.app");
  // A control folder placed elsewhere is reserved where it is.
  InstallPaths moved("/opt/app", "boot", "/opt/app/state-folder");
  EXPECT_THROW(moved.ResolveContentPath("state-folder/x"), UnsafePathException);
  // Once the control folder is moved, the default name .tolvar is ordinary content.
  EXPECT_NO_THROW(moved.ResolveContentPath(".tolvar/x"));
}

TEST(InstallPaths, EnsureControlDirsCreatesTheThreeFolders) {
  TolvarTest::TempDir dir;
  // Neither deep nor root exists yet, so the first call has to create the missing parents too.
  InstallPaths p((dir / "deep/root").string(), "boot");
  p.EnsureControlDirs();
  p.EnsureControlDirs();  // existing folders are fine
  EXPECT_TRUE(stdfs::is_directory(p.JournalDir()));
  EXPECT_TRUE(stdfs::is_directory(p.CacheDir()));
  // Only folders are created; the state file is left to whoever first writes it.
  EXPECT_FALSE(stdfs::exists(p.StateFile()));
}

}  // namespace
}  // namespace TolvarExpress::State
