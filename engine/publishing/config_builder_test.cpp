/*
 * Checks both builders on in-memory project settings, with no files or signing involved. The first
 * test feeds one project to both and compares the key each result carries; the other two take one
 * builder each and check copied fields, the channel mapping and the refusal of repeats. Settings a
 * test leaves alone keep the project type's defaults, which the channel check relies on.
 */
#include "engine/publishing/config_builder.hpp"

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/versioning/channel_names.hpp"

namespace TolvarExpress::Publishing {
namespace {

using Manifests::TolvarProjectConfig;

TEST(ConfigBuilderTest, PublishedAndPinnedKeyAgree) {
  struct Case {
    const char* what;
    std::string public_key;
    bool has_key;
  };
  const Case cases[] = {{"no key", "", false}, {"a key", "MCowBQYDK2VwAyEAkey=", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TolvarProjectConfig project;
    // Set in both cases, so the first one shows that a key id without a key publishes and pins
    // nothing.
    project.KeyId = "release-2026";
    project.PublicKey = c.public_key;
    auto config = ConfigBuilder::BuildConfig(project);
    auto runtime = ConfigBuilder::BuildInstallerRuntime(project);
    if (c.has_key) {
      // ASSERT rather than EXPECT, here and below: indexing an empty list or dereferencing a null
      // Find result must not be reached.
      ASSERT_EQ(config.PublicKeys.size(), 1u);
      EXPECT_EQ(config.PublicKeys[0],
                (Manifests::PublicKeyEntry{"release-2026", std::string(Manifests::SignatureAlgorithm), c.public_key}));
      ASSERT_EQ(runtime.PinnedKeys.size(), 1u);
      ASSERT_NE(runtime.PinnedKeys.Find("release-2026"), nullptr);
      EXPECT_EQ(*runtime.PinnedKeys.Find("release-2026"), c.public_key);
    } else {
      EXPECT_TRUE(config.PublicKeys.empty());
      EXPECT_TRUE(runtime.PinnedKeys.empty());
    }
  }
}

TEST(ConfigBuilderTest, ConfigManifestFromProjectSettings) {
  TolvarProjectConfig project;
  project.Mirrors = {Manifests::MirrorEntry{"cdn1.example", std::vector<std::string>{"EU"}, 2, "https"}};
  project.MinBootstrapper = "1.4.0";
  auto config = ConfigBuilder::BuildConfig(project);
  EXPECT_EQ(config.SchemaVersion, 1);
  EXPECT_EQ(config.Mirrors, project.Mirrors);
  EXPECT_EQ(config.MinBootstrapper, "1.4.0");
  EXPECT_FALSE(config.Signature.has_value());
  // The default project lists the three known channels, in order.
  std::vector<std::pair<std::string, std::string>> channels(config.Channels.begin(), config.Channels.end());
  // An ordered list of pairs, so the comparison also fails on a changed order, not just on a
  // missing channel.
  std::vector<std::pair<std::string, std::string>> expected;
  for (auto name : {Versioning::FirstChannelName, Versioning::SecondChannelName, Versioning::ThirdChannelName})
    expected.emplace_back(std::string(name), CdnKeys::Release(name));
  EXPECT_EQ(channels, expected);

  project.Channels = {"stable", "Stable"};  // names are case-sensitive
  EXPECT_EQ(ConfigBuilder::BuildConfig(project).Channels.size(), 2u);
  // The repeat is not adjacent, so a check against only the previous name would miss it.
  project.Channels = {"stable", "beta", "stable"};
  EXPECT_THROW(ConfigBuilder::BuildConfig(project), Core::ArgumentException);
}

TEST(ConfigBuilderTest, RuntimeConfigFromProjectSettings) {
  TolvarProjectConfig project;
  project.SeedHosts = {"seed1.example", "seed2.example"};
  project.BootstrapperFileName = "setup";
  project.DefaultChannel = "beta";
  project.Scheme = "http";
  // BuildConfig would throw on this repeat, so a normal return shows that the runtime builder
  // ignores the list.
  project.Channels = {"x", "x"};  // not read here
  auto runtime = ConfigBuilder::BuildInstallerRuntime(project);
  EXPECT_EQ(runtime.SeedHosts, project.SeedHosts);
  EXPECT_EQ(runtime.BootstrapperFileName, "setup");
  EXPECT_EQ(runtime.DefaultChannel, "beta");
  EXPECT_EQ(runtime.Scheme, "http");
}

}  // namespace
}  // namespace TolvarExpress::Publishing
