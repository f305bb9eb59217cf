#pragma once
// A signed release tree for end-to-end tests, published with the project's
// own publishing code and served over HTTP on 127.0.0.1.
//
//   TolvarTest::ReleaseHost host;                    // fresh keys, empty tree, loopback host
//   auto v1 = host.Publish({.Packages = {{"app", "1.0.0", folder}}});
//   TolvarExpress::Engine::TolvarClient client(host.ClientOptions(), http);
//   auto resolved = client.Resolve("stable", {});   // verifies the whole chain
//
// Publish writes, in this order, every package (chunks and package manifest),
// the application archive and the bootstrapper artifacts, the release and
// bootstrapper manifests (signed with ReleaseKey) and the configuration
// manifest (listing ReleaseKey's public key, signed with ConfigKey, which
// ClientOptions pins). The configuration's only mirror is the loopback host
// itself unless SetMirrors says otherwise. Publishing again is additive, like
// a real publisher: chunks stay, manifests are replaced.
//
// The tamper helpers change the served files, so they act on every server of
// the tree (the loopback host and any nginx started on it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/chunking/chunker.hpp"
#include "engine/manifests/bootstrapper_manifest.hpp"
#include "engine/manifests/config_manifest.hpp"
#include "engine/manifests/hook_def.hpp"
#include "engine/manifests/launch_spec.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/manifests/mirror_entry.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/update/tolvar_client.hpp"
#include "engine/versioning/channel_names.hpp"
#include "test-support/content_host.hpp"
#include "test-support/nginx_host.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarTest {

// An Ed25519 key pair under a key id.
struct SigningKey {
  std::string Id;
  std::vector<std::byte> Private;
  std::vector<std::byte> Public;

  static SigningKey Generate(std::string id);
  std::string PublicBase64() const;
};

// One package of a release: the files of Folder, packed into chunks.
struct PackageSpec {
  std::string Name;
  std::string Version;
  std::filesystem::path Folder;
  std::vector<std::string> Deps = {};
  // Folder under the install root; empty: the package name.
  std::string TargetRoot = {};
  std::optional<std::vector<TolvarExpress::Manifests::HookDef>> Hooks = std::nullopt;
};

// The application as one archived bundle: BundleFolder zipped as
// BundleName/... and stored under the application-archive key of Version.
struct MonolithSpec {
  std::filesystem::path BundleFolder;
  std::string Version;
  // Empty: BundleFolder's own name.
  std::string BundleName = {};
  // The release's launch arguments (its launch path is the bundle name).
  std::vector<std::string> LaunchArgs = {};
};

// The channel's bootstrapper: a single executable for other platforms and,
// when MacBundleFolder is set, that folder zipped as
// MacBundleName/... for macOS.
struct BootstrapperSpec {
  std::string Version;
  std::string Executable = "#!/bin/sh\nexit 0\n";
  std::optional<std::filesystem::path> MacBundleFolder = std::nullopt;
  std::string MacBundleName = std::string(TolvarExpress::Manifests::DefaultBootstrapperFileName);
};

struct ReleaseSpec {
  std::string Channel = std::string(TolvarExpress::Versioning::FirstChannelName);
  std::int64_t ReleaseSeq = 1;
  // Empty: "release-" and the sequence.
  std::string ReleaseId = {};
  std::vector<PackageSpec> Packages = {};
  std::optional<TolvarExpress::Manifests::LaunchSpec> Launch = std::nullopt;
  std::optional<MonolithSpec> MacApp = std::nullopt;
  // None: no bootstrapper manifest is published for the channel (one left by
  // an earlier publication stays).
  std::optional<BootstrapperSpec> Bootstrapper = std::nullopt;
  // Small chunks, so that small test folders still make several chunks.
  TolvarExpress::Chunking::ChunkerOptions Chunking{2048, 8192, 32768};
  std::int32_t SmallFileThreshold = 16384;
};

// What one Publish call served: the records as signed and the exact bytes of
// each manifest it wrote, by content key.
struct PublishedRelease {
  TolvarExpress::Manifests::ConfigManifest Config;
  TolvarExpress::Manifests::ReleaseManifest Release;
  std::optional<TolvarExpress::Manifests::BootstrapperManifest> Bootstrapper;
  std::string ReleaseKey;
  std::string BootstrapperKey;
  std::map<std::string, std::string> Manifests;
};

class ReleaseHost {
 public:
  ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // The published tree (a content key is a path below it).
  const std::filesystem::path& Tree() const { return tree_; }
  ContentHost& Http() { return http_; }
  // "127.0.0.1:<port>" of the loopback host.
  std::string Host() const { return http_.Host(); }
  // nginx serving the same tree; null when nginx is not installed.
  std::unique_ptr<NginxHost> StartNginx() const;

  // ConfigKey signs the configuration and is what clients pin; ReleaseKey is
  // listed in the configuration and signs release and bootstrapper
  // manifests. Two distinct fresh keys at first. Setting one affects later
  // publications only.
  const SigningKey& ConfigKey() const { return config_key_; }
  const SigningKey& ReleaseKey() const { return release_key_; }
  void SetConfigKey(SigningKey key) { config_key_ = std::move(key); }
  void SetReleaseKey(SigningKey key) { release_key_ = std::move(key); }
  // The public keys the configuration lists; empty (the default): ReleaseKey's.
  void SetListedKeys(std::vector<SigningKey> keys) { listed_keys_ = std::move(keys); }
  // The mirrors the configuration lists, exactly (an empty list publishes a
  // configuration without mirrors); until set: this host.
  void SetMirrors(std::vector<TolvarExpress::Manifests::MirrorEntry> mirrors) { mirrors_ = std::move(mirrors); }
  // Channel -> release key written into the configuration; empty (the
  // default): every known channel at its usual key.
  void SetChannelMap(TolvarExpress::Manifests::OrderedMap<std::string> channels) { channels_ = std::move(channels); }

  PublishedRelease Publish(const ReleaseSpec& spec);
  // Signs and writes the configuration alone (after a key or mirror change).
  TolvarExpress::Manifests::ConfigManifest PublishConfig();

  // Options of a client of this host: the loopback host as the one seed host
  // over http, ConfigKey pinned, short seed time limits.
  TolvarExpress::Engine::TolvarClientOptions ClientOptions() const {
    TolvarExpress::Engine::TolvarClientOptions options;
    options.SeedHosts = {Host()};
    options.PinnedKeys = {{config_key_.Id, config_key_.Public}};
    options.Scheme = "http";
    options.SeedResponseTimeout = std::chrono::seconds(2);
    options.SeedStallTimeout = std::chrono::seconds(2);
    return options;
  }

  // The chunk hashes of every package of a publication, from its package
  // manifests as served now.
  std::set<std::string> ChunkHashes(const PublishedRelease& release) const;

  // Tampering with the served tree.
  std::string Read(const std::string& key) const;
  void Write(const std::string& key, const std::string& bytes);
  void Drop(const std::string& key);
  void FlipByte(const std::string& key, std::size_t offset);
  // Changes one digit near the start of a manifest (its first digit after a
  // colon): the text stays valid JSON of the same shape, so only the
  // signature check can catch it.
  void TamperManifest(const std::string& key);
  // Serves the manifests of an earlier publication again (an older, validly
  // signed release); its packages are still in the tree.
  void Restore(const PublishedRelease& earlier);

 private:
  TolvarExpress::Manifests::ConfigManifest BuildSignedConfig() const;

  TempDir dir_;
  std::filesystem::path tree_;
  ContentHost http_;
  SigningKey config_key_;
  SigningKey release_key_;
  std::vector<SigningKey> listed_keys_;
  std::optional<std::vector<TolvarExpress::Manifests::MirrorEntry>> mirrors_;
  TolvarExpress::Manifests::OrderedMap<std::string> channels_;
};

// The folder zipped with libarchive, every entry under name_in_archive/
// (modes and symbolic links kept), as the bytes of the archive.
std::string ZipFolder(const std::filesystem::path& folder, const std::string& name_in_archive);

}  // namespace TolvarTest
