#include "tools/tolvar-publish/publish_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/base64.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/manifests/package_manifest.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/update/tolvar_client.hpp"
#include "test-support/content_host.hpp"
#include "test-support/program_run.hpp"
#include "test-support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace TolvarExpress;
using TolvarTest::ReadFileText;
using TolvarTest::TempDir;
using TolvarTest::WriteFileText;

std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(PublishKeyFile, IsPrivateNeverReplacedAndGivesThePinnedKey) {
  TempDir dir;
  fs::path key_file = dir / "signing.key";
  std::string public_key = TolvarPublish::GenerateKeyFile(key_file);

  struct stat info {};
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Crypto::Base64::Decode(public_key).size(), 32u);
  EXPECT_EQ(TolvarPublish::PublicKeyOf(key_file), public_key);

  std::string before = ReadFileText(key_file);
  EXPECT_THROW(TolvarPublish::GenerateKeyFile(key_file), Core::IOException);
  EXPECT_EQ(ReadFileText(key_file), before);
  EXPECT_NE(TolvarPublish::GenerateKeyFile(dir / "other.key"), public_key);
}

TEST(PublishKeyFile, ABadKeyFileIsRefusedWithoutQuotingIt) {
  TempDir dir;
  for (const char* content : {"not base64 at all\n", "c2hvcnQ=\n", ""}) {
    SCOPED_TRACE(content);
    WriteFileText(dir / "bad.key", content);
    try {
      TolvarPublish::PublicKeyOf(dir / "bad.key");
      ADD_FAILURE() << "accepted";
    } catch (const Core::FormatException& e) {
      if (*content != '\0') {
        EXPECT_EQ(std::string(e.what()).find(content), std::string::npos);
      }
    }
  }
  EXPECT_THROW(TolvarPublish::PublicKeyOf(dir / "missing.key"), Core::FileNotFoundException);
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TolvarPublish::GenerateKeyFile(dir_ / "signing.key");
    fs::create_directories(dir_ / "src" / "bin");
    WriteFileText(dir_ / "src" / "bin" / "app", std::string(300000, 'x') + "program");
    WriteFileText(dir_ / "src" / "data.txt", "release one");
  }

  TolvarPublish::PublishRequest Request(std::int64_t seq, const std::string& version) {
    TolvarPublish::PublishRequest request;
    request.Source = dir_ / "src";
    request.ContentTree = dir_ / "tree";
    request.KeyFile = dir_ / "signing.key";
    request.Channel = "stable";
    request.ReleaseSeq = seq;
    request.PackageName = "app";
    request.PackageVersion = version;
    request.LaunchBin = "app/bin/app";
    request.LaunchArgs = {"--hello"};
    request.SeedHosts = {"127.0.0.1:8080"};
    request.Scheme = "http";
    request.Bootstrapper = dir_ / "installer";
    request.BootstrapperVersion = "1.0.0";
    request.RuntimeConfigFile = dir_ / "runtime.json";
    request.Chunking = Chunking::ChunkerOptions(4096, 16384, 65536);
    request.SmallFileThreshold = 4096;
    WriteFileText(dir_ / "installer", "installer bytes");
    return request;
  }

  std::vector<std::byte> Object(std::string_view key) {
    std::string text = ReadFileText(dir_ / "tree" / key);
    auto bytes = Bytes(text);
    return {bytes.begin(), bytes.end()};
  }

  TempDir dir_;
};

// What an installer pinned to the runtime configuration would accept: the
// whole trust chain verifies and every object a release names is there.
TEST_F(PublishTest, PublishesATreeThatVerifiesFromThePinnedKey) {
  auto summary = TolvarPublish::Publish(Request(1, "1.0.0"));
  EXPECT_EQ(summary.Files, 2u);
  EXPECT_EQ(summary.NewChunks, summary.Chunks);

  auto runtime = Manifests::TolvarJson::Deserialize<Manifests::InstallerRuntimeConfig>(ReadFileText(dir_ / "runtime.json"));
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->SeedHosts, std::vector<std::string>{"127.0.0.1:8080"});
  EXPECT_EQ(runtime->Scheme, "http");
  Crypto::KeyMap pinned;
  for (const auto& [id, key] : runtime->PinnedKeys) pinned[id] = Crypto::Base64::Decode(key);
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(Crypto::Base64::Encode(pinned.begin()->second), TolvarPublish::PublicKeyOf(dir_ / "signing.key"));

  auto config = Crypto::ManifestTrust::LoadVerifiedConfig(Object(Publishing::CdnKeys::ConfigManifestKey), pinned);
  ASSERT_EQ(config.Mirrors.size(), 1u);
  EXPECT_EQ(config.Mirrors[0].Host, "127.0.0.1:8080");
  EXPECT_EQ(config.Mirrors[0].Scheme, "http");
  auto trusted = Crypto::ManifestSigning::ToKeyMap(config.PublicKeys);
  auto release = Crypto::ManifestTrust::LoadVerifiedRelease(Object(Publishing::CdnKeys::Release("stable")), trusted);
  auto bootstrapper =
      Crypto::ManifestTrust::LoadVerifiedBootstrapper(Object(Publishing::CdnKeys::BootstrapperManifest("stable")), trusted);

  EXPECT_EQ(release.ReleaseSeq, 1);
  ASSERT_TRUE(release.Launch);
  EXPECT_EQ(release.Launch->Bin, "app/bin/app");
  EXPECT_EQ(release.Launch->Args, std::vector<std::string>{"--hello"});
  ASSERT_EQ(release.Packages.size(), 1u);
  const auto& package = release.Packages[0];
  EXPECT_EQ(package.Manifest.Hash, Crypto::Sha256Hasher::HashHex(Object(package.Manifest.Key)));
  auto manifest = Manifests::TolvarJson::Deserialize<Manifests::PackageManifest>(ReadFileText(dir_ / "tree" / package.Manifest.Key));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->TargetRoot, "app");
  for (const auto& chunk : manifest->Chunks) EXPECT_TRUE(fs::exists(dir_ / "tree" / Publishing::CdnKeys::Chunk(chunk.Hash)));

  EXPECT_EQ(bootstrapper.Version, "1.0.0");
  EXPECT_EQ(bootstrapper.Full.Hash, Crypto::Sha256Hasher::HashHex(std::string_view("installer bytes")));
}

TEST_F(PublishTest, ASecondReleaseAddsOnlyTheChangedChunks) {
  auto first = TolvarPublish::Publish(Request(1, "1.0.0"));
  WriteFileText(dir_ / "src" / "data.txt", "release two");
  auto second = TolvarPublish::Publish(Request(2, "1.0.1"));
  EXPECT_EQ(second.Chunks, first.Chunks);
  EXPECT_EQ(second.NewChunks, 1u) << "only the small-file chunk changed";

  auto config = Crypto::ManifestTrust::LoadVerifiedConfig(
      Object(Publishing::CdnKeys::ConfigManifestKey),
      {{std::string(Manifests::DefaultKeyId), Crypto::Base64::Decode(TolvarPublish::PublicKeyOf(dir_ / "signing.key"))}});
  auto release = Crypto::ManifestTrust::LoadVerifiedRelease(Object(Publishing::CdnKeys::Release("stable")),
                                                            Crypto::ManifestSigning::ToKeyMap(config.PublicKeys));
  EXPECT_EQ(release.ReleaseSeq, 2);
  EXPECT_EQ(release.Packages[0].Version, "1.0.1");
  EXPECT_TRUE(fs::exists(dir_ / "tree" / Publishing::CdnKeys::PackageManifest("app", "1.0.0"))) << "release 1 stays servable";
}

TEST_F(PublishTest, ARequestThatCannotWorkWritesNothing) {
  struct Case {
    const char* name;
    void (*change)(TolvarPublish::PublishRequest&);
  };
  const Case cases[] = {
      {"unknown channel", [](auto& r) { r.Channel = "nightly"; }},
      {"release sequence 0", [](auto& r) { r.ReleaseSeq = 0; }},
      {"package name with a folder", [](auto& r) { r.PackageName = "a/b"; }},
      {"version that is not semantic", [](auto& r) { r.PackageVersion = "one"; }},
      {"launch program outside the package", [](auto& r) { r.LaunchBin = "app/bin/other"; }},
      {"launch program escaping the root", [](auto& r) { r.LaunchBin = "../app/bin/app"; }},
      {"no seed host", [](auto& r) { r.SeedHosts.clear(); }},
      {"bootstrapper without a version", [](auto& r) { r.BootstrapperVersion = ""; }},
      {"missing key file", [](auto& r) { r.KeyFile = "/nonexistent/signing.key"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(1, "1.0.0");
    c.change(request);
    EXPECT_ANY_THROW(TolvarPublish::Publish(request));
    EXPECT_FALSE(fs::exists(dir_ / "tree"));
    EXPECT_FALSE(fs::exists(dir_ / "runtime.json"));
  }
}

// What an installer does with the tree once it is served: resolve the channel
// through the pinned key and fetch what the release names from the mirrors.
TEST_F(PublishTest, AServedTreeResolvesThroughThePinnedKey) {
  fs::create_directories(dir_ / "tree");
  TolvarTest::ContentHost host(dir_ / "tree");
  auto request = Request(1, "1.0.0");
  request.SeedHosts = {host.Host()};
  TolvarPublish::Publish(request);

  auto runtime = Manifests::TolvarJson::Deserialize<Manifests::InstallerRuntimeConfig>(ReadFileText(dir_ / "runtime.json"));
  Engine::TolvarClientOptions options;
  options.SeedHosts = runtime->SeedHosts;
  options.Scheme = runtime->Scheme;
  for (const auto& [id, key] : runtime->PinnedKeys) options.PinnedKeys[id] = Crypto::Base64::Decode(key);
  auto resolved = Engine::TolvarClient(options, std::make_shared<Content::HttpClient>()).Resolve("stable", {});

  EXPECT_EQ(resolved.Release.ReleaseSeq, 1);
  ASSERT_TRUE(resolved.Bootstrapper);
  EXPECT_EQ(resolved.Bootstrapper->Version, "1.0.0");
  const auto& ref = resolved.Release.Packages.at(0).Manifest;
  auto manifest_bytes = resolved.Content->GetBytes(ref.Key, {});
  EXPECT_EQ(Crypto::Sha256Hasher::HashHex(manifest_bytes), ref.Hash);
  resolved.Content->DownloadToFile(resolved.Bootstrapper->Full.Key, dir_ / "downloaded-installer",
                                   resolved.Bootstrapper->Full.Hash, {}, {});
  EXPECT_EQ(ReadFileText(dir_ / "downloaded-installer"), "installer bytes");

  // A key the installer does not pin trusts nothing of this tree.
  options.PinnedKeys.begin()->second = Crypto::Base64::Decode(TolvarPublish::GenerateKeyFile(dir_ / "other.key"));
  EXPECT_THROW(Engine::TolvarClient(options, std::make_shared<Content::HttpClient>()).Resolve("stable", {}),
               Abstractions::SignatureVerificationException);
}

// The command line as the run script uses it; the private key never shows up
// in anything the tool prints.
TEST(PublishCommandLine, KeygenPublishAndPublicKey) {
  TempDir dir;
  fs::create_directories(dir / "src");
  WriteFileText(dir / "src" / "app", "program");
  auto keygen = TolvarTest::RunProgram(TOLVAR_PUBLISH_PATH, {"keygen", (dir / "k").string()});
  ASSERT_EQ(keygen.ExitCode, 0) << keygen.Output;
  std::string secret = ReadFileText(dir / "k");
  secret.pop_back();

  auto public_key = TolvarTest::RunProgram(TOLVAR_PUBLISH_PATH, {"public-key", (dir / "k").string()});
  EXPECT_EQ(public_key.ExitCode, 0);
  EXPECT_EQ(public_key.Output, keygen.Output);

  auto publish = TolvarTest::RunProgram(
      TOLVAR_PUBLISH_PATH,
      {"publish", "--key", (dir / "k").string(), "--source", (dir / "src").string(), "--out", (dir / "tree").string(),
       "--channel", "beta", "--seq", "3", "--package", "app", "--version", "2.0.0", "--seed-host", "127.0.0.1:1",
       "--launch", "app/app", "--launch-arg", "-x", "--chunk-sizes", "64:128:256", "--small-file-threshold", "0"});
  EXPECT_EQ(publish.ExitCode, 0) << publish.Output;
  EXPECT_NE(publish.Output.find("release 3 of channel beta: 1 files, 1 chunks (1 new)"), std::string::npos)
      << publish.Output;
  EXPECT_TRUE(fs::exists(dir / "tree" / Publishing::CdnKeys::Release("beta")));

  auto usage = TolvarTest::RunProgram(TOLVAR_PUBLISH_PATH, {"publish", "--key", (dir / "k").string()});
  EXPECT_EQ(usage.ExitCode, 2);
  auto again = TolvarTest::RunProgram(TOLVAR_PUBLISH_PATH, {"keygen", (dir / "k").string()});
  EXPECT_EQ(again.ExitCode, 1);
  for (const auto& run : {keygen, public_key, publish, usage, again})
    EXPECT_EQ(run.Output.find(secret), std::string::npos) << "private key printed";
}

}  // namespace
