#pragma once
// Resolves what one channel should run. Every byte that decides what gets
// installed is reached through a signature chain that starts at the pinned
// keys: the configuration manifest is trusted only through them, the release
// and bootstrapper manifests only through the keys the verified
// configuration lists. The seed hosts are not trusted before that, so each
// manifest is read under a byte limit: a host sending an endless body fails
// like a broken host instead of exhausting memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/content_source.hpp"
#include "engine/content/http_client.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/core/logger.hpp"
#include "engine/crypto/manifest_signing.hpp"
#include "engine/manifests/bootstrapper_manifest.hpp"
#include "engine/manifests/config_manifest.hpp"
#include "engine/manifests/manifest_texts.hpp"
#include "engine/manifests/release_manifest.hpp"

namespace TolvarExpress::Engine {

// Warning written when a channel's bootstrapper manifest is on no seed host;
// value: the channel.
inline constexpr std::string_view NoBootstrapperManifestWarning =
    "No bootstrapper manifest for channel {Channel}; continuing without self-update";

// The detail of the SignatureVerificationException for a verified manifest
// served at another channel's key; values: the manifest kind, the key, the
// manifest's channel, the requested channel.
inline constexpr std::string_view ChannelMismatchDetail =
    "the {} at '{}' is for channel '{}', not for the requested channel '{}'";

struct TolvarClientOptions {
  static constexpr std::int64_t DefaultMaxManifestBytes = Manifests::MaxManifestBytes;
  static constexpr std::chrono::milliseconds DefaultSeedFetchTimeout{60'000};

  // Host names of the seed hosts, in the order they are tried.
  std::vector<std::string> SeedHosts = {};
  // Key id -> raw Ed25519 public key trusted for the configuration manifest.
  Crypto::KeyMap PinnedKeys = {};
  // URL scheme of the seed hosts.
  std::string Scheme = std::string(Manifests::DefaultScheme);
  // Client region used to rank the mirrors; none ranks by priority alone.
  std::optional<std::string> Region = std::nullopt;
  // The most bytes read for any one of the three manifests from a seed host.
  std::int64_t MaxManifestBytes = DefaultMaxManifestBytes;
  // Time limits of the seed hosts' requests; none: the HTTP source's defaults.
  std::optional<std::chrono::milliseconds> SeedResponseTimeout = std::nullopt;
  std::optional<std::chrono::milliseconds> SeedStallTimeout = std::nullopt;
  // The whole fetch of one manifest from one seed host, from the request to
  // the body's last byte (none: no such limit). Past it that host has failed
  // and the next one is asked.
  std::optional<std::chrono::milliseconds> SeedFetchTimeout = DefaultSeedFetchTimeout;
  // The rate floor of every body the resolution reads and of every download
  // of the content source it builds: fewer than MinimumTransferRate bytes per
  // second over any span of TransferRateWindow fails that host like a stall,
  // and the next one is asked. A rate of 0 sets no floor.
  std::int64_t MinimumTransferRate = Content::HttpTransferLimits::DefaultMinimumRate;
  std::chrono::milliseconds TransferRateWindow = Content::HttpTransferLimits::DefaultRateWindow;

  friend bool operator==(const TolvarClientOptions&, const TolvarClientOptions&) = default;
};

struct ResolvedRelease {
  // Failover source over the configuration's mirrors: where everything else
  // (package manifests, chunks, archives, bootstrapper artifacts) comes from.
  std::shared_ptr<Abstractions::IContentSource> Content;
  Manifests::ConfigManifest Config;
  Manifests::ReleaseManifest Release;
  // None when no seed host has the channel's bootstrapper manifest.
  std::optional<Manifests::BootstrapperManifest> Bootstrapper;

  friend bool operator==(const ResolvedRelease&, const ResolvedRelease&) = default;
};

class TolvarClient {
 public:
  // http serves every HTTP source the client builds; log: none for no logging.
  TolvarClient(TolvarClientOptions options, std::shared_ptr<Content::HttpClient> http,
               std::shared_ptr<Core::ILogger> log = nullptr);

  const TolvarClientOptions& Options() const noexcept { return options_; }

  // Fetches and verifies the configuration, the channel's release and its
  // bootstrapper manifest from the seed hosts, one after the other, and
  // builds the content source over the configuration's mirrors. One client
  // may resolve any number of times, also concurrently.
  //   Core::ArgumentException                no seed host
  //   ContentNotFoundException               no seed host delivered the
  //                                          configuration or the release
  //   SignatureVerificationException         a manifest does not verify (every
  //                                          configuration when no key is pinned),
  //                                          or a verified release or bootstrapper
  //                                          manifest is bound to another channel
  // A release or bootstrapper manifest is bound to the key it was fetched
  // from: it is accepted only when it is for the requested channel, or when
  // that key is its own channel's usual key (a configuration that points one
  // channel at another channel's release). A validly signed manifest of
  // another channel served in this channel's place is refused, so nothing
  // installs it past the rollback guard, which compares within one channel.
  //   Core::JsonException                    a malformed manifest
  //   TolvarException                        a configuration without mirrors
  //   Core::OperationCanceledException       the token stopped
  // A bootstrapper manifest that no seed host has is skipped (one warning);
  // one that is present but malformed or not verified fails the resolution,
  // so a tampered manifest cannot quietly switch self-update off.
  ResolvedRelease Resolve(std::string_view channel, std::stop_token token) const;

 private:
  TolvarClientOptions options_;
  std::shared_ptr<Content::HttpClient> http_;
  std::shared_ptr<Core::ILogger> log_;
};

}  // namespace TolvarExpress::Engine
