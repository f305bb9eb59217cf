#include "Quarn.Installer/services/tolvar_settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Quarn.Installer/services/command_line.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/manifests/json_value.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/update/platform_switch.hpp"
#include "test-support/content_host.hpp"
#include "test-support/scoped_env.hpp"
#include "test-support/temp_dir.hpp"

namespace Quarn::Tolvar {
namespace {

namespace fs = std::filesystem;
namespace M = TolvarExpress::Manifests;

// Points the home folder at a throwaway folder for one test.
class ScopedHome : TolvarTest::ScopedEnv {
 public:
  explicit ScopedHome(const fs::path& home) : ScopedEnv("HOME", home.string()) {}
};

void ExpectBuiltIn(const M::InstallerRuntimeConfig& runtime) {
  EXPECT_EQ(runtime.SeedHosts, (std::vector<std::string>{std::string(TolvarSettings::BuiltInSeedHosts[0]),
                                                         std::string(TolvarSettings::BuiltInSeedHosts[1]),
                                                         std::string(TolvarSettings::BuiltInSeedHosts[2])}));
  EXPECT_EQ(runtime.PinnedKeys.size(), 0u);
  EXPECT_EQ(runtime.BootstrapperFileName, TolvarSettings::BuiltInBootstrapperFileName);
  EXPECT_EQ(runtime.DefaultChannel, TolvarSettings::NoMarkerChannelName);
  EXPECT_EQ(runtime.Scheme, TolvarSettings::BuiltInScheme);
}

TEST(TolvarSettingsTest, RuntimeConfigurationIsTheEmbeddedDocumentOrTheBuiltInOne) {
  M::InstallerRuntimeConfig good = TolvarSettings::LoadRuntimeFrom(":/test/good");
  EXPECT_EQ(good.SeedHosts, (std::vector<std::string>{"a.test", "b.test"}));
  ASSERT_EQ(good.PinnedKeys.size(), 1u);
  EXPECT_EQ(good.DefaultChannel, "dev");
  EXPECT_EQ(good.Scheme, "http");

  // A byte-order mark before the document is honoured.
  EXPECT_EQ(TolvarSettings::LoadRuntimeFrom(":/test/bom").SeedHosts, std::vector<std::string>{"bom.test"});

  // Malformed, no resource with the suffix, no such folder: the built-in one, silently.
  for (const char* folder : {":/test/malformed", ":/test/other", ":/nothing-here"}) {
    SCOPED_TRACE(folder);
    ExpectBuiltIn(TolvarSettings::LoadRuntimeFrom(folder));
  }
  // The process runs on the document the build embedded, else on the built-in one.
  if (std::string_view(QUARN_EMBEDDED_RUNTIME_CONFIG).empty()) {
    ExpectBuiltIn(TolvarSettings::Runtime());
  } else {
    std::string text = TolvarTest::ReadFileText(QUARN_EMBEDDED_RUNTIME_CONFIG);
    EXPECT_EQ(TolvarSettings::Runtime(),
              M::TolvarJson::Deserialize<M::InstallerRuntimeConfig>(M::SkipByteOrderMark(text)).value());
  }
  EXPECT_EQ(TolvarSettings::SeedHosts(), TolvarSettings::Runtime().SeedHosts);
}

// On macOS the bundle the installer runs from is its place; elsewhere the
// place is the install root's installer file, whatever the path holds (a
// folder named "work.app" on Linux is no bundle).
TEST(TolvarSettingsTest, BootstrapperLocationFollowsTheExecutablePath) {
  const std::string home = "/home/ada";
  const std::string fallback = "/home/ada/.local/share/Quarn/quarn-installer";
  struct Case {
    std::optional<std::string> executable;
    std::string on_mac;
    std::string elsewhere;
  };
  const std::vector<Case> cases = {
      {"/Applications/Quarn Installer.app/Contents/MacOS/quarn", "/Applications/Quarn Installer.app", fallback},
      {"/opt/Quarn.APP/Contents/MacOS/quarn", "/opt/Quarn.APP", fallback},  // marker in other letter case
      {"/opt/a.app/b.app/Contents/x", "/opt/a.app", fallback},              // the first marker wins
      {"/opt/Quarn.app", "/opt/Quarn.app", fallback},                       // the executable is the bundle
      {"/opt/Quarn.App", "/opt/Quarn.App", fallback},
      {"/srv/work.app/ada/Downloads/quarn-installer", "/srv/work.app", fallback},
      {"/home/ada/Downloads/quarn-installer", fallback, fallback},
      {"/home/ada/apps/quarn.application", fallback, fallback},  // ".app" inside a longer name is no bundle
      {"", fallback, fallback},
      {std::nullopt, fallback, fallback},
  };
  for (const bool mac : {true, false}) {
    TolvarExpress::Engine::ScopedPlatformSwitch platform(mac);
    for (const auto& c : cases) {
      SCOPED_TRACE((mac ? "macOS: " : "Linux: ") + c.executable.value_or("<none>"));
      EXPECT_EQ(TolvarSettings::BootstrapperLocationFor(c.executable, home), mac ? c.on_mac : c.elsewhere);
      // Running in place: inside the bundle, else under the install root.
      EXPECT_EQ(TolvarSettings::InstallProbePathFor(c.executable, home),
                (mac ? c.on_mac : c.elsewhere) == fallback ? TolvarSettings::RootFor(home) : c.on_mac);
    }
  }
}

TEST(TolvarSettingsTest, AnInstallerStartedFromItsDefaultLocationRunsInPlace) {
  TolvarTest::TempDir home;
  ScopedHome scoped(home.Path());
  TolvarExpress::State::InstallPaths paths = TolvarSettings::Paths();
  EXPECT_EQ(paths.Root(), (home.Path() / ".local/share/Quarn").string());
  EXPECT_EQ(TolvarSettings::Root(), paths.Root());
  // This test program lies outside any bundle: its location is the default one.
  std::string location = TolvarSettings::BootstrapperLocationFor(std::nullopt, TolvarSettings::Home());
  EXPECT_EQ(paths.BootstrapperExe(), location);
  // Running in place means running under the install root; inside a bundle,
  // under the bundle.
  EXPECT_EQ(TolvarSettings::InstallProbePath(), paths.Root());
  // ... which is the bootstrapper file of the install root, so an installer
  // run from there finds itself there.
  EXPECT_EQ(location, (fs::path(paths.Root()) / paths.BootstrapperFileName()).string());
  EXPECT_EQ(TolvarSettings::BootstrapperLocationFor(location, TolvarSettings::Home()), location);
}

TEST(TolvarSettingsTest, ChannelComesFromFlagsThenMarkersThenTheDefault) {
  TolvarTest::TempDir root;
  M::InstallerRuntimeConfig builtin = TolvarSettings::BuiltInRuntime();
  M::InstallerRuntimeConfig dev_default = builtin;
  dev_default.DefaultChannel = "dev";
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string_view> markers;
    const M::InstallerRuntimeConfig* runtime;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"prog", "--dev", "--beta"}, {}, &builtin, "beta"},                   // flag one wins
      {{"prog", "--dev"}, {TolvarSettings::ChannelMarkerOne}, &builtin, "dev"},  // flags before markers
      {{"prog", "--BETA"}, {}, &builtin, "stable"},                          // letter case selects nothing
      {{"prog"}, {TolvarSettings::ChannelMarkerOne, TolvarSettings::ChannelMarkerTwo}, &builtin, "beta"},
      {{"prog"}, {TolvarSettings::ChannelMarkerTwo}, &builtin, "dev"},
      {{"prog"}, {}, &builtin, "stable"},
      {{"prog"}, {}, &dev_default, "dev"},
      {{}, {}, &dev_default, "dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + " markers " + std::to_string(c.markers.size()));
    for (auto name : {TolvarSettings::ChannelMarkerOne, TolvarSettings::ChannelMarkerTwo}) fs::remove(root / name);
    for (auto name : c.markers) TolvarTest::WriteFileText(root / name, "");
    EXPECT_EQ(TolvarSettings::ChannelFor(c.arguments, root.Path().string(), *c.runtime), c.expected);
  }
  // A missing root has no markers.
  EXPECT_EQ(TolvarSettings::ChannelFromRootMarker((root / "absent").string()), TolvarSettings::NoMarkerChannelName);
}

TEST(TolvarSettingsTest, ChannelOfThisProcessReadsItsOwnCommandLine) {
  TolvarTest::TempDir home;
  ScopedHome scoped(home.Path());
  fs::create_directories(TolvarSettings::Root());
  EXPECT_EQ(TolvarSettings::Channel(), TolvarSettings::Runtime().DefaultChannel);
  TolvarTest::WriteFileText(fs::path(TolvarSettings::Root()) / TolvarSettings::ChannelMarkerTwo, "ignored");
  EXPECT_EQ(TolvarSettings::ChannelFromRootMarker(), "dev");
  EXPECT_EQ(TolvarSettings::Channel(), "dev");  // recomputed on every call
  TolvarTest::WriteFileText(fs::path(TolvarSettings::Root()) / TolvarSettings::ChannelMarkerOne, "");
  EXPECT_EQ(TolvarSettings::Channel(), "beta");
  std::vector<std::string> arguments = CommandLine::Arguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(fs::path(arguments[0]).filename(), "quarn_services_tests");
}

TEST(TolvarSettingsTest, ClientOptionsCarryTheRuntimeConfigurationWithDecodedKeys) {
  M::InstallerRuntimeConfig runtime = TolvarSettings::LoadRuntimeFrom(":/test/good");
  runtime.PinnedKeys.Set("k2", "/w==");
  TolvarExpress::Engine::TolvarClientOptions options = TolvarSettings::ClientOptionsFor(runtime);
  EXPECT_EQ(options.SeedHosts, runtime.SeedHosts);
  EXPECT_EQ(options.Scheme, "http");
  ASSERT_EQ(options.PinnedKeys.size(), 2u);
  EXPECT_EQ(options.PinnedKeys.at("k1"), std::vector<std::byte>(3, std::byte{0}));
  EXPECT_EQ(options.PinnedKeys.at("k2"), std::vector<std::byte>{std::byte{0xFF}});
  EXPECT_EQ(options.Region, TolvarSettings::TryGetRegion());

  // The built-in configuration pins nothing, so no release can be trusted.
  EXPECT_TRUE(TolvarSettings::ClientOptionsFor(TolvarSettings::BuiltInRuntime()).PinnedKeys.empty());
  EXPECT_EQ(TolvarSettings::ClientOptions(), TolvarSettings::ClientOptionsFor(TolvarSettings::Runtime()));

  for (const char* bad : {"not base64!", "AAA", "AA=A"}) {
    SCOPED_TRACE(bad);
    runtime.PinnedKeys.Set("k2", bad);
    EXPECT_THROW(TolvarSettings::ClientOptionsFor(runtime), TolvarExpress::Core::FormatException);
  }
}

// Every client the installer makes sends no header of its own: a request
// carries nothing but the byte range of a resumed download.
TEST(TolvarSettingsTest, TheInstallersRequestsCarryNoUserAgent) {
  TolvarTest::TempDir served;
  TolvarTest::ContentHost host(served.Path());
  const std::string object(1000, 'x');
  host.Put("object", object);
  TolvarExpress::Content::HttpContentSource source(host.Host(), TolvarSettings::NewHttpClient(), "http");
  EXPECT_EQ(source.GetBytes("object", {}).size(), object.size());
  // A part file left by an earlier attempt: the download resumes with a range.
  const fs::path destination = served.Path() / "downloaded";
  TolvarTest::WriteFileText(destination.string() + std::string(TolvarExpress::Content::PartFileSuffix),
                            object.substr(0, 400));
  source.DownloadToFile("object", destination, std::nullopt, nullptr, {});
  EXPECT_EQ(TolvarTest::ReadFileText(destination), object);

  const auto requests = host.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Range, "");
  EXPECT_EQ(requests[1].Range, "bytes=400-");
  for (const auto& request : requests) EXPECT_EQ(request.UserAgent, "") << request.Key;
}

TEST(TolvarSettingsTest, RegionComesFromTheLocale) {
  TolvarTest::ScopedEnv lc_all("LC_ALL", "pt_BR.UTF-8");
  EXPECT_EQ(TolvarSettings::TryGetRegion(), "BR");
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(TolvarSettings::TryGetRegion(), std::nullopt);
}

}  // namespace
}  // namespace Quarn::Tolvar
