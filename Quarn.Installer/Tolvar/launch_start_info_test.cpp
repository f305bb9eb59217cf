/*
 * Checks the start description for both platforms by forcing the platform switch, so each branch
 * runs on any machine. Two table-driven tests compare the result with an expected description, and
 * a third covers releases that must be refused. The paths are plain text; the tests create no
 * files.
 */
#include "Quarn.Installer/Tolvar/launch_start_info.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/update/platform_switch.hpp"

namespace {

using Quarn::Tolvar::LaunchStartInfo;
using TolvarExpress::Abstractions::ProcessStartSpec;
using TolvarExpress::Engine::ScopedPlatformSwitch;
using TolvarExpress::Manifests::LaunchSpec;
using TolvarExpress::Manifests::ReleaseManifest;
using TolvarExpress::State::InstallPaths;
using Args = std::vector<std::string>;

// Expected paths are formed by appending "/..." to this root, so it must not end in a slash.
const std::string kRoot = "/home/u/.local/share/Quarn";
const std::string kFlag(Quarn::Tolvar::ForwardedAppFlag);
const std::string kTool(Quarn::Tolvar::AppOpenTool);
const std::string kBundleFlag(Quarn::Tolvar::AppOpenBundleFlag);
const std::string kSeparator(Quarn::Tolvar::AppOpenArgsSeparator);

// std::nullopt in either place makes a release that lacks the specification for that platform.
ReleaseManifest ReleaseWith(std::optional<LaunchSpec> launch, std::optional<LaunchSpec> mac_launch) {
  ReleaseManifest release;
  release.Launch = std::move(launch);
  release.MacLaunch = std::move(mac_launch);
  return release;
}

// expected holds the file name, the arguments and the working directory, in that order.
struct LaunchCase {
  const char* name;
  Args launch_args;
  Args installer_args;
  ProcessStartSpec expected;
};

// The release has no macOS specification here, so a Build that read the wrong one would throw.
TEST(LaunchStartInfo, StartsTheInstalledProgramDirectly) {
  const std::string program = kRoot + "/app/bin/sample-app";
  const std::string folder = kRoot + "/app/bin";
  const LaunchCase cases[] = {
      {"the release's arguments in order", {"--a", "b c"}, {"/x/installer"}, {program, {"--a", "b c"}, folder}},
      {"the flag follows them", {"--a"}, {"/x/installer", kFlag}, {program, {"--a", kFlag}, folder}},
      {"the flag alone", {}, {"/x/installer", "--beta", kFlag}, {program, {kFlag}, folder}},
      {"the program path itself counts", {}, {kFlag}, {program, {kFlag}, folder}},
      {"a flag in other letter case is not the flag", {}, {"/x/installer", "--APP-DEBUG"}, {program, {}, folder}},
      {"a flag the release already names is added again", {kFlag}, {"i", kFlag}, {program, {kFlag, kFlag}, folder}},
  };
  InstallPaths paths(kRoot, "quarn-installer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPlatformSwitch other(false);
    // The third field holds a text that appears in no expected result, so passing it on would fail
    // the case.
    auto release = ReleaseWith(LaunchSpec{"app/bin/sample-app", c.launch_args, "ignored"}, std::nullopt);
    EXPECT_EQ(LaunchStartInfo::Build(release, paths, c.installer_args), c.expected);
  }
}

// The separator is expected only when something follows it, and the working directory is unset in
// each case.
TEST(LaunchStartInfo, OpensTheBundleWithTheOpeningToolOnMac) {
  const std::string bundle = kRoot + "/Sample.app";
  const LaunchCase cases[] = {
      {"neither flag nor arguments: ends after the bundle", {}, {"i"}, {kTool, {kBundleFlag, bundle}, std::nullopt}},
      {"flag only", {}, {"i", kFlag}, {kTool, {kBundleFlag, bundle, kSeparator, kFlag}, std::nullopt}},
      {"arguments, then the flag",
       {"-x", "y"},
       {"i", kFlag},
       {kTool, {kBundleFlag, bundle, kSeparator, "-x", "y", kFlag}, std::nullopt}},
      {"arguments only", {"-x"}, {"i"}, {kTool, {kBundleFlag, bundle, kSeparator, "-x"}, std::nullopt}},
  };
  InstallPaths paths(kRoot, "quarn-installer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPlatformSwitch mac(true);
    auto release = ReleaseWith(std::nullopt, LaunchSpec{"Sample.app", c.launch_args, std::nullopt});
    EXPECT_EQ(LaunchStartInfo::Build(release, paths, c.installer_args), c.expected);
  }
}

// Each branch reads its own launch specification only, and no path from a
// release reaches outside the install root.
TEST(LaunchStartInfo, RefusesMissingSpecificationsAndEscapingPaths) {
  InstallPaths paths(kRoot, "quarn-installer");
  for (bool is_mac : {false, true}) {
    SCOPED_TRACE(is_mac ? "mac" : "other");
    ScopedPlatformSwitch platform(is_mac);
    LaunchSpec good{"app/run", {}, std::nullopt};
    // Holds a valid specification for the other platform only, so the throw shows that Build does
    // not fall back to it.
    auto only_other = is_mac ? ReleaseWith(good, std::nullopt) : ReleaseWith(std::nullopt, good);
    EXPECT_THROW(LaunchStartInfo::Build(only_other, paths, {}), TolvarExpress::Core::InvalidOperationException);
    // Climbing out directly, climbing out after a descent (app/../../outside ends beside the
    // root), an absolute path, and an empty one that names no program.
    for (const char* bin : {"../outside", "app/../../outside", "/usr/bin/env", ""}) {
      SCOPED_TRACE(bin);
      LaunchSpec bad{bin, {}, std::nullopt};
      // The bad path fills both places, so the refusal comes from the path and not from a missing
      // specification.
      EXPECT_THROW(LaunchStartInfo::Build(ReleaseWith(bad, bad), paths, {}),
                   TolvarExpress::Abstractions::UnsafePathException);
    }
  }
}

}  // namespace
