/*
 * Turns a channel name into verified manifests plus a content source for the files they name.
 * Control runs in one line: the seed hosts deliver the configuration, the pinned keys verify it,
 * and the keys it lists then verify the release and bootstrapper manifests. The order is fixed,
 * because the configuration supplies both those keys and the release's location. Each call keeps
 * its working state in locals and only reads the client's members.
 */
#include "engine/update/tolvar_client.hpp"

#include <fmt/format.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/content/mirror_content_source.hpp"
#include "engine/content/mirror_resolver.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/manifest_trust.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/update/rollback_guard.hpp"

namespace TolvarExpress::Engine {

using Publishing::CdnKeys;

namespace {

// Refuses a verified manifest of channel `served` fetched from key for the
// requested channel, unless key is where served's own manifest lives.
void CheckChannelBinding(std::string_view kind, const std::string& key, std::string_view requested,
                         const std::string& served, const std::string& served_key) {
  if (SameChannel(served, requested) || served_key == key) return;
  throw Abstractions::SignatureVerificationException(
      fmt::format(fmt::runtime(ChannelMismatchDetail), kind, key, served, requested));
}

}  // namespace

TolvarClient::TolvarClient(TolvarClientOptions options, std::shared_ptr<Content::HttpClient> http,
                           std::shared_ptr<Core::ILogger> log)
    : options_(std::move(options)), http_(std::move(http)), log_(log ? std::move(log) : Core::NullLogger::Instance()) {
  // Tests the member, since the parameter has already been moved from.
  if (!http_) throw Core::ArgumentException("An HTTP client is required (http)");
}

ResolvedRelease TolvarClient::Resolve(std::string_view channel, std::stop_token token) const {
  // The seed source serves the three manifests of this call only.
  std::vector<std::shared_ptr<Abstractions::IContentSource>> seeds;
  seeds.reserve(options_.SeedHosts.size());
  Content::HttpTransferLimits content_limits;
  content_limits.MinimumRate = options_.MinimumTransferRate;
  content_limits.RateWindow = options_.TransferRateWindow;
  // Copied before the seed timeouts are set, so those stay off the mirrors while the rate floor
  // applies to both.
  Content::HttpTransferLimits seed_limits = content_limits;
  seed_limits.ResponseTimeout = options_.SeedResponseTimeout.value_or(seed_limits.ResponseTimeout);
  seed_limits.StallTimeout = options_.SeedStallTimeout.value_or(seed_limits.StallTimeout);
  // Assigned without value_or because an empty value here means no whole-fetch limit, not a
  // default.
  seed_limits.FetchTimeout = options_.SeedFetchTimeout;
  for (const auto& host : options_.SeedHosts)
    seeds.push_back(std::make_shared<Content::HttpContentSource>(host, http_, options_.Scheme, seed_limits));
  Content::MirrorContentSource seed(std::move(seeds), log_);
  auto fetch = [&](const std::string& key) { return seed.GetBytes(key, options_.MaxManifestBytes, token); };

  auto config = Crypto::ManifestTrust::LoadVerifiedConfig(fetch(std::string(CdnKeys::ConfigManifestKey)),
                                                          options_.PinnedKeys);
  // The pinned keys are not merged in, so a release signed only by a pinned key fails unless the
  // configuration lists that key too.
  const auto publisher_keys = Crypto::ManifestSigning::ToKeyMap(config.PublicKeys);

  const std::string* listed = config.Channels.Find(channel);
  const std::string release_key = listed ? *listed : CdnKeys::Release(channel);
  auto release = Crypto::ManifestTrust::LoadVerifiedRelease(fetch(release_key), publisher_keys);
  // With beta mapped to stable's release key, served is stable and requested is beta; the names
  // differ, but stable's usual key equals the fetched key, so it passes. The same manifest served
  // at beta's usual key throws.
  CheckChannelBinding(Crypto::ReleaseSignatureDetail, release_key, channel, release.Channel,
                      CdnKeys::Release(release.Channel));

  std::optional<Manifests::BootstrapperManifest> bootstrapper;
  const std::string bootstrapper_key = CdnKeys::BootstrapperManifest(channel);
  std::vector<std::byte> bootstrapper_bytes;
  // Only the fetch sits inside the try; verification waits until after it, so its errors reach the
  // caller.
  bool bootstrapper_found = true;
  try {
    bootstrapper_bytes = fetch(bootstrapper_key);
  } catch (const Abstractions::ContentNotFoundException&) {
    // A stop that surfaced as "no host delivered" is still the caller's stop.
    Core::ThrowIfStopRequested(token);
    log_->Warning(NoBootstrapperManifestWarning, {{"Channel", std::string(channel)}}, std::current_exception());
    bootstrapper_found = false;
  }
  if (bootstrapper_found) {
    bootstrapper = Crypto::ManifestTrust::LoadVerifiedBootstrapper(bootstrapper_bytes, publisher_keys);
    CheckChannelBinding(Crypto::BootstrapperSignatureDetail, bootstrapper_key, channel, bootstrapper->Channel,
                        CdnKeys::BootstrapperManifest(bootstrapper->Channel));
  }

  // Must precede the return, which moves config away.
  auto content = Content::MirrorResolver::Build(config, http_, options_.Region, log_, content_limits);
  return ResolvedRelease{std::move(content), std::move(config), std::move(release), std::move(bootstrapper)};
}

}  // namespace TolvarExpress::Engine
