#pragma once
// The signature scheme bound to the three signed manifest kinds: signing for
// publishing, and loading received bytes only when their signature verifies
// against trusted keys (the pinned keys for a configuration manifest, the
// configuration's ToKeyMap for release and bootstrapper manifests).
//
// A loader parses the text once into the record (malformed JSON is the
// reader's Core::JsonException, before any signature check) and verifies the
// signature over the received text itself, never over a re-serialisation of
// the record, so members the record does not know are covered too.

#include <cstddef>
#include <span>
#include <string_view>

#include "engine/crypto/manifest_signing.hpp"
#include "engine/manifests/bootstrapper_manifest.hpp"
#include "engine/manifests/config_manifest.hpp"
#include "engine/manifests/release_manifest.hpp"

namespace TolvarExpress::Crypto {

// Details of the SignatureVerificationException raised by each loader.
inline constexpr std::string_view ReleaseSignatureDetail = "release manifest";
inline constexpr std::string_view ConfigSignatureDetail = "configuration manifest";
inline constexpr std::string_view BootstrapperSignatureDetail = "bootstrapper manifest";

class ManifestTrust {
 public:
  // A copy of the manifest carrying a new signature over its compact text
  // without a signature member; a signature it already carried is replaced.
  static Manifests::ReleaseManifest Sign(const Manifests::ReleaseManifest& manifest, std::string_view key_id,
                                         std::span<const std::byte> private_key);
  static Manifests::ConfigManifest Sign(const Manifests::ConfigManifest& manifest, std::string_view key_id,
                                        std::span<const std::byte> private_key);
  static Manifests::BootstrapperManifest Sign(const Manifests::BootstrapperManifest& manifest,
                                              std::string_view key_id,
                                              std::span<const std::byte> private_key);

  // The manifest in the UTF-8 bytes when its signature verifies, else
  // Abstractions::SignatureVerificationException with the kind's detail (also
  // for the text `null`, an unsigned manifest and an empty key map).
  static Manifests::ReleaseManifest LoadVerifiedRelease(std::span<const std::byte> utf8, const KeyMap& keys);
  static Manifests::ConfigManifest LoadVerifiedConfig(std::span<const std::byte> utf8, const KeyMap& keys);
  static Manifests::BootstrapperManifest LoadVerifiedBootstrapper(std::span<const std::byte> utf8,
                                                                  const KeyMap& keys);
};

}  // namespace TolvarExpress::Crypto
