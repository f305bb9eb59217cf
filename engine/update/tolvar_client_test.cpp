#include "engine/update/tolvar_client.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/content/mirror_content_source.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "test-support/release_host.hpp"
#include "test-support/wait_until.hpp"

namespace TolvarExpress::Engine {
namespace {

using namespace std::chrono_literals;
using Abstractions::ContentNotFoundException;
using Abstractions::SignatureVerificationException;
using Publishing::CdnKeys;
using TolvarTest::ReleaseHost;
using TolvarTest::SigningKey;
using Clock = std::chrono::steady_clock;

const std::string Stable = std::string(Versioning::FirstChannelName);
const std::string ConfigKey = std::string(CdnKeys::ConfigManifestKey);

std::string Text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string SignatureMessage(std::string_view detail) {
  return std::string(Abstractions::SignatureFailedPrefix) + std::string(detail);
}

// name -> file content ("" for folders) of a zip archive. Whatever the
// reader does not answer ARCHIVE_OK to fails the read: it reports an entry
// whose CRC or size does not match the archive's as a mere warning.
std::map<std::string, std::string> ZipEntries(const std::string& zip) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(reader.get());
  auto fail = [&] {
    const char* error = archive_error_string(reader.get());
    throw std::runtime_error(std::string("not a sound zip archive: ") +
                             (error != nullptr ? error : "unknown error"));
  };
  if (archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK) fail();
  std::map<std::string, std::string> entries;
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    std::string& content = entries[archive_entry_pathname(entry)];
    const void* block;
    size_t size;
    la_int64_t offset;
    while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK)
      content.append(static_cast<const char*>(block), size);
    if (r != ARCHIVE_EOF) fail();
  }
  if (r != ARCHIVE_EOF) fail();
  return entries;
}

class TolvarClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TolvarTest::WriteFileText(dir_ / "core" / "lib.txt", TolvarTest::PatternBytes(40000, 2));
    TolvarTest::WriteFileText(dir_ / "app" / "bin" / "app", "#!/bin/sh\necho app\n");
    TolvarTest::WriteFileText(dir_ / "Demo.app" / "Contents" / "Info.plist", "<plist/>");
    spec_.Packages = {{"core", "1.0.0", dir_ / "core"}, {"app", "1.0.0", dir_ / "app", {"core"}}};
    spec_.MacApp = TolvarTest::MonolithSpec{dir_ / "Demo.app", "2.0.0"};
    spec_.Bootstrapper = TolvarTest::BootstrapperSpec{"3.1.0"};
  }

  TolvarClient Client(const TolvarClientOptions& options, std::shared_ptr<Content::HttpClient> http = nullptr) {
    return TolvarClient(options, http ? std::move(http) : http_, log_);
  }
  ResolvedRelease Resolve(std::string_view channel = Stable) { return Client(host_.ClientOptions()).Resolve(channel, {}); }
  std::vector<std::string> RequestedKeys() {
    std::vector<std::string> keys;
    for (const auto& r : host_.Http().Requests()) keys.push_back(r.Key);
    return keys;
  }

  TolvarTest::TempDir dir_;
  ReleaseHost host_;
  TolvarTest::ReleaseSpec spec_;
  std::shared_ptr<Content::HttpClient> http_ = std::make_shared<Content::HttpClient>();
  std::shared_ptr<Core::CapturingLogger> log_ = std::make_shared<Core::CapturingLogger>();
};

// The whole chain from the pinned key: the three manifests as published, in
// order, and a content source over the configuration's mirror that serves
// what the release names.
TEST_F(TolvarClientTest, ResolvesTheSignedReleaseAndItsContent) {
  auto published = host_.Publish(spec_);
  auto resolved = Resolve();
  EXPECT_EQ(resolved.Config, published.Config);
  EXPECT_EQ(resolved.Release, published.Release);
  EXPECT_EQ(resolved.Bootstrapper, published.Bootstrapper);
  EXPECT_EQ(RequestedKeys(), (std::vector<std::string>{ConfigKey, CdnKeys::Release(Stable),
                                                       CdnKeys::BootstrapperManifest(Stable)}));
  EXPECT_TRUE(log_->Entries().empty());

  ASSERT_TRUE(resolved.Content);
  ASSERT_EQ(resolved.Release.Packages.size(), 2u);
  EXPECT_EQ(resolved.Release.Packages[1].Deps, std::vector<std::string>{"core"});
  for (const auto& package : resolved.Release.Packages) {
    auto bytes = resolved.Content->GetBytes(package.Manifest.Key, {});
    EXPECT_EQ(Crypto::Sha256Hasher::HashHex(Text(bytes)), package.Manifest.Hash);
  }
  ASSERT_TRUE(resolved.Release.MacApp && resolved.Release.MacLaunch);
  EXPECT_EQ(resolved.Release.MacApp->BundleName, "Demo.app");
  EXPECT_EQ(resolved.Release.MacLaunch->Bin, "Demo.app");
  auto archive = Text(resolved.Content->GetBytes(resolved.Release.MacApp->Artifact.Key, {}));
  EXPECT_EQ(Crypto::Sha256Hasher::HashHex(archive), resolved.Release.MacApp->Artifact.Hash);
  EXPECT_EQ(ZipEntries(archive), (std::map<std::string, std::string>{{"Demo.app/", ""},
                                                                     {"Demo.app/Contents/", ""},
                                                                     {"Demo.app/Contents/Info.plist", "<plist/>"}}));
  EXPECT_EQ(Text(resolved.Content->GetBytes(resolved.Bootstrapper->Full.Key, {})), spec_.Bootstrapper->Executable);
}

// Each row breaks one link of the chain; every one must fail the resolution
// with the error of the manifest where the chain broke.
TEST_F(TolvarClientTest, TrustChainTable) {
  using Step = std::function<void(ReleaseHost&, TolvarClientOptions&)>;
  struct Case {
    std::string Label;
    Step BeforePublish;  // keys and options
    Step AfterPublish;   // the served files
    std::string ExpectedMessage;  // empty: resolves
  };
  const Step nothing = [](ReleaseHost&, TolvarClientOptions&) {};
  auto tamper = [](std::string key) {
    return [key](ReleaseHost& host, TolvarClientOptions&) { host.TamperManifest(key); };
  };
  const std::vector<Case> cases = {
      {"intact", nothing, nothing, ""},
      {"configuration signed by a key not pinned",
       [](ReleaseHost& host, TolvarClientOptions&) { host.SetConfigKey(SigningKey::Generate(host.ConfigKey().Id)); },
       nothing, SignatureMessage(Crypto::ConfigSignatureDetail)},
      {"empty pinned map", [](ReleaseHost&, TolvarClientOptions& options) { options.PinnedKeys.clear(); }, nothing,
       SignatureMessage(Crypto::ConfigSignatureDetail)},
      {"release signed by a key only the pinned set holds",
       [](ReleaseHost& host, TolvarClientOptions&) {
         host.SetReleaseKey(host.ConfigKey());
         host.SetListedKeys({SigningKey::Generate("other-key")});
       },
       nothing, SignatureMessage(Crypto::ReleaseSignatureDetail)},
      {"tampered configuration", nothing, tamper(ConfigKey), SignatureMessage(Crypto::ConfigSignatureDetail)},
      {"tampered release", nothing, tamper(CdnKeys::Release(Stable)), SignatureMessage(Crypto::ReleaseSignatureDetail)},
      // Present but tampered must not quietly turn self-update off.
      {"tampered bootstrapper manifest", nothing, tamper(CdnKeys::BootstrapperManifest(Stable)),
       SignatureMessage(Crypto::BootstrapperSignatureDetail)},
      {"bootstrapper manifest signed by the pinned key only", nothing,
       [](ReleaseHost& host, TolvarClientOptions&) {
         const std::string key = CdnKeys::BootstrapperManifest(Stable);
         const std::string text = host.Read(key);
         auto manifest = Crypto::ManifestTrust::LoadVerifiedBootstrapper(
             std::as_bytes(std::span(text.data(), text.size())), {{host.ReleaseKey().Id, host.ReleaseKey().Public}});
         auto resigned = Crypto::ManifestTrust::Sign(manifest, host.ReleaseKey().Id, host.ConfigKey().Private);
         host.Write(key, Manifests::TolvarJson::Serialize(resigned));
       },
       SignatureMessage(Crypto::BootstrapperSignatureDetail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    ReleaseHost host;
    // Its own client, closed before the host: idle connections would hold
    // up the host's shutdown.
    auto http = std::make_shared<Content::HttpClient>();
    auto options = host.ClientOptions();
    c.BeforePublish(host, options);
    auto published = host.Publish(spec_);
    c.AfterPublish(host, options);
    try {
      auto resolved = Client(options, http).Resolve(Stable, {});
      EXPECT_EQ(c.ExpectedMessage, "") << "resolved";
      EXPECT_EQ(resolved.Release, published.Release);
      EXPECT_EQ(resolved.Bootstrapper, published.Bootstrapper);
    } catch (const SignatureVerificationException& e) {
      EXPECT_EQ(e.Message(), c.ExpectedMessage);
    }
    if (c.ExpectedMessage == SignatureMessage(Crypto::ConfigSignatureDetail)) {
      // Nothing is fetched on the word of an unverified configuration.
      ASSERT_EQ(host.Http().Requests().size(), 1u);
      EXPECT_EQ(host.Http().Requests()[0].Key, ConfigKey);
    }
  }
}

// Refusing an older release is the rollback guard's job, not the client's.
TEST_F(TolvarClientTest, OlderValidlySignedReleaseStillResolves) {
  auto first = host_.Publish(spec_);
  spec_.ReleaseSeq = 2;
  spec_.Packages[0].Version = "1.1.0";
  auto second = host_.Publish(spec_);
  EXPECT_EQ(Resolve().Release, second.Release);
  host_.Restore(first);
  EXPECT_EQ(Resolve().Release.ReleaseSeq, 1);
}

TEST_F(TolvarClientTest, BootstrapperManifestAbsentResolvesWithOneWarning) {
  spec_.Bootstrapper.reset();
  spec_.Channel = std::string(Versioning::SecondChannelName);
  auto published = host_.Publish(spec_);
  auto resolved = Resolve(spec_.Channel);
  EXPECT_EQ(resolved.Release, published.Release);
  EXPECT_FALSE(resolved.Bootstrapper);
  auto entries = log_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, Core::LogLevel::Warning);
  EXPECT_EQ(entries[0].Template, NoBootstrapperManifestWarning);
  EXPECT_NE(entries[0].Rendered.find(spec_.Channel), std::string::npos);
}

TEST_F(TolvarClientTest, MalformedBootstrapperManifestFails) {
  host_.Publish(spec_);
  host_.Write(CdnKeys::BootstrapperManifest(Stable), "{\"channel\":");
  EXPECT_THROW(Resolve(), Core::JsonException);
}

TEST_F(TolvarClientTest, ReleaseKeyComesFromTheChannelMapElseTheDefaultKey) {
  auto published = host_.Publish(spec_);
  const std::string moved = "channels/stable-current.json";
  host_.Write(moved, published.Manifests.at(published.ReleaseKey));
  host_.Drop(published.ReleaseKey);
  Manifests::OrderedMap<std::string> channels;
  channels.Set(Stable, moved);
  host_.SetChannelMap(channels);
  host_.PublishConfig();
  EXPECT_EQ(Resolve().Release, published.Release);

  // A channel the map does not list is looked up at its usual key.
  spec_.Channel = std::string(Versioning::ThirdChannelName);
  auto third = host_.Publish(spec_);
  host_.Http().ClearRequests();
  EXPECT_EQ(Resolve(spec_.Channel).Release, third.Release);
  EXPECT_EQ(host_.Http().RequestsFor(CdnKeys::Release(spec_.Channel)).size(), 1u);
}

// A manifest is bound to the key it was fetched from. A seed host serving
// beta's validly signed release (or bootstrapper manifest) at stable's key is
// refused, naming the key and both channels, although the rollback guard
// would let beta's low sequence through over an installed stable release.
// A configuration that points beta at stable's release still resolves.
TEST_F(TolvarClientTest, AManifestOfAnotherChannelAtThisChannelsKeyIsRefused) {
  const std::string beta = std::string(Versioning::SecondChannelName);
  spec_.ReleaseSeq = 5;
  auto stable = host_.Publish(spec_);
  spec_.Channel = beta;
  spec_.ReleaseSeq = 1;
  auto second = host_.Publish(spec_);
  for (const std::string& key : {CdnKeys::Release(Stable), CdnKeys::BootstrapperManifest(Stable)}) {
    SCOPED_TRACE(key);
    host_.Restore(stable);
    host_.Write(key, second.Manifests.at(key == stable.ReleaseKey ? second.ReleaseKey : second.BootstrapperKey));
    try {
      Resolve();
      ADD_FAILURE() << "resolved beta's manifest as stable's";
    } catch (const SignatureVerificationException& e) {
      for (const std::string& part : {key, beta, Stable}) EXPECT_NE(e.Message().find(part), std::string::npos) << part;
    }
  }

  host_.Restore(stable);
  host_.Restore(second);
  Manifests::OrderedMap<std::string> channels;
  channels.Set(beta, CdnKeys::Release(Stable));
  host_.SetChannelMap(channels);
  host_.PublishConfig();
  auto redirected = Resolve(beta);
  EXPECT_EQ(redirected.Release, stable.Release);
  EXPECT_EQ(redirected.Bootstrapper, second.Bootstrapper);
}

// A second seed host takes over from a first that answers 404, stalls, sends
// a body past the manifest limit, trickles its body (each byte well within
// the stall limit) or sends one at a steady pace that still cannot end within
// the whole-fetch limit; the second host's manifests are used.
TEST_F(TolvarClientTest, SecondSeedHostTakesOver) {
  auto published = host_.Publish(spec_);
  struct Case {
    std::string Label;
    std::function<void(TolvarTest::ContentHost&)> Break;
    // Part of the first host's failure as logged ("": not checked).
    std::string Failure = "";
    // Sets the limits the case is about.
    std::function<void(TolvarClientOptions&)> Limit = {};
  };
  const std::vector<Case> cases = {
      {"404",
       [](TolvarTest::ContentHost& first) {
         TolvarTest::KeyBehaviour missing;
         missing.Status = 404;
         first.SetBehaviour(ConfigKey, missing);
       }},
      {"stall",
       [](TolvarTest::ContentHost& first) {
         TolvarTest::KeyBehaviour stall;
         stall.StallAfter = 10;
         first.SetBehaviour(ConfigKey, stall);
       },
       // The seed hosts' own stall limit cut it, not the default one.
       "No data for 0.3 seconds"},
      {"endless body",
       [](TolvarTest::ContentHost& first) {
         first.Put(ConfigKey, TolvarTest::PatternBytes(4 << 20));
         TolvarTest::KeyBehaviour chunked;
         chunked.OmitContentLength = true;
         first.SetBehaviour(ConfigKey, chunked);
       }},
      {"trickle under the rate floor",
       [](TolvarTest::ContentHost& first) {
         TolvarTest::KeyBehaviour trickle;
         trickle.BlockSize = 1;
         trickle.PaceGap = 20ms;
         first.SetBehaviour(ConfigKey, trickle);
       },
       "Fewer than 1000 bytes per second for 0.3 seconds",
       [](TolvarClientOptions& options) {
         options.MinimumTransferRate = 1000;
         options.TransferRateWindow = 300ms;
         options.SeedFetchTimeout = std::nullopt;
       }},
      {"steady past the whole-fetch limit",
       [](TolvarTest::ContentHost& first) {
         // Under the manifest limit: 4 s at best.
         first.Put(ConfigKey, TolvarTest::PatternBytes(800 << 10));
         TolvarTest::KeyBehaviour steady;
         steady.BlockSize = 4000;
         steady.PaceGap = 20ms;
         first.SetBehaviour(ConfigKey, steady);
       },
       "within 0.5 seconds for key", [](TolvarClientOptions& options) { options.SeedFetchTimeout = 500ms; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TolvarTest::TempDir first_dir;
    std::filesystem::copy(host_.Tree(), first_dir / "tree", std::filesystem::copy_options::recursive);
    TolvarTest::ContentHost first(first_dir / "tree");
    auto http = std::make_shared<Content::HttpClient>();  // closed before the first host
    c.Break(first);
    auto options = host_.ClientOptions();
    options.SeedHosts = {first.Host(), host_.Host()};
    options.SeedStallTimeout = 300ms;
    options.MaxManifestBytes = 1 << 20;
    if (c.Limit) c.Limit(options);
    const std::size_t logged_before = log_->Entries().size();
    auto resolved = Client(options, http).Resolve(Stable, {});
    if (!c.Failure.empty()) {
      const auto entries = log_->Entries();
      bool logged = false;
      for (std::size_t i = logged_before; i < entries.size(); ++i)
        logged = logged || Core::DescribeError(entries[i].Error).find(c.Failure) != std::string::npos;
      EXPECT_TRUE(logged) << c.Failure;
    }
    EXPECT_EQ(resolved.Config, published.Config);
    EXPECT_EQ(resolved.Release, published.Release);
    EXPECT_EQ(first.RequestsFor(ConfigKey).size(), 1u);
  }
}

// The limits are options with stated defaults; the rate floor reaches every
// source of the resolved content (downloads and chunks), the whole-fetch
// limit only the seed hosts' manifest reads.
TEST_F(TolvarClientTest, TransferLimitsHaveDefaultsAndReachTheMirrors) {
  const TolvarClientOptions defaults;
  EXPECT_EQ(defaults.SeedFetchTimeout, 60s);
  EXPECT_EQ(defaults.MinimumTransferRate, 1024);
  EXPECT_EQ(defaults.TransferRateWindow, 30s);

  host_.Publish(spec_);
  auto options = host_.ClientOptions();
  options.MinimumTransferRate = 777;
  options.TransferRateWindow = 4s;
  auto resolved = Client(options).Resolve(Stable, {});
  auto mirror = std::dynamic_pointer_cast<Content::MirrorContentSource>(resolved.Content);
  ASSERT_TRUE(mirror);
  for (const auto& source : mirror->Sources()) {
    auto http_source = std::dynamic_pointer_cast<Content::HttpContentSource>(source);
    ASSERT_TRUE(http_source);
    EXPECT_EQ(http_source->Limits().MinimumRate, 777);
    EXPECT_EQ(http_source->Limits().RateWindow, 4s);
    EXPECT_FALSE(http_source->Limits().FetchTimeout) << "chunks and archives have no whole-call limit";
  }
}

// Every manifest is read under the limit: one past it fails like a broken
// host, so with a single seed host the resolution fails.
TEST_F(TolvarClientTest, ManifestsAreReadUnderTheLimit) {
  host_.Publish(spec_);
  auto options = host_.ClientOptions();
  EXPECT_EQ(options.MaxManifestBytes, 16 * 1024 * 1024);
  const auto config_size = static_cast<std::int64_t>(host_.Read(ConfigKey).size());
  const auto release_size = static_cast<std::int64_t>(host_.Read(CdnKeys::Release(Stable)).size());
  options.MaxManifestBytes = std::max(config_size, release_size);
  EXPECT_NO_THROW(Client(options).Resolve(Stable, {}));
  options.MaxManifestBytes = config_size - 1;
  try {
    Client(options).Resolve(Stable, {});
    FAIL() << "resolved past the limit";
  } catch (const ContentNotFoundException& e) {
    EXPECT_EQ(e.Key(), ConfigKey);
    EXPECT_THROW(std::rethrow_exception(e.InnerException()), Abstractions::ContentTooLargeException);
  }
}

TEST_F(TolvarClientTest, ResolvesFromNginx) {
  auto nginx = host_.StartNginx();
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  host_.SetMirrors({Manifests::MirrorEntry{.Host = nginx->Host(), .Scheme = "http"}});
  auto published = host_.Publish(spec_);
  auto options = host_.ClientOptions();
  options.SeedHosts = {nginx->Host()};
  auto resolved = Client(options).Resolve(Stable, {});
  EXPECT_EQ(resolved.Release, published.Release);
  EXPECT_EQ(resolved.Bootstrapper, published.Bootstrapper);
  EXPECT_TRUE(host_.Http().Requests().empty());
  const auto& key = resolved.Release.Packages[0].Manifest.Key;
  EXPECT_EQ(Text(resolved.Content->GetBytes(key, {})), host_.Read(key));
}

TEST_F(TolvarClientTest, FailuresOfTheSeedSetUp) {
  auto options = host_.ClientOptions();
  options.SeedHosts.clear();
  EXPECT_THROW(Client(options).Resolve(Stable, {}), Core::ArgumentException);
  // Nothing published: the configuration is on no seed host.
  EXPECT_THROW(Resolve(), ContentNotFoundException);
  EXPECT_THROW(TolvarClient(host_.ClientOptions(), nullptr), Core::ArgumentException);
}

// A stop is the caller's and passes through, also while the optional
// bootstrapper manifest is awaited (the stop comes once the host has its
// request; the host and the time limit would hold it far longer than the
// limit that ends a hung test).
TEST_F(TolvarClientTest, CallersStopIsNeverAbsorbed) {
  host_.Publish(spec_);
  const std::string key = CdnKeys::BootstrapperManifest(Stable);
  TolvarTest::KeyBehaviour slow;
  slow.HeaderDelay = 1h;  // until the host ends
  host_.Http().SetBehaviour(key, slow);
  auto options = host_.ClientOptions();
  options.SeedResponseTimeout = TolvarTest::HungTestLimit * 10;
  std::stop_source stop;
  std::jthread stopper([&] {
    EXPECT_TRUE(TolvarTest::WaitUntil([&] { return !host_.Http().RequestsFor(key).empty(); }));
    stop.request_stop();
  });
  auto started = Clock::now();
  EXPECT_THROW(Client(options).Resolve(Stable, stop.get_token()), Core::OperationCanceledException);
  EXPECT_LT(Clock::now() - started, TolvarTest::HungTestLimit * 2) << "the stop did not end the wait";
  EXPECT_FALSE(log_->Contains(NoBootstrapperManifestWarning));
}

}  // namespace
}  // namespace TolvarExpress::Engine
