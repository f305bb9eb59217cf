/*
 * Signs manifests and turns received bytes back into manifests once their signature verifies. Two
 * templates hold the whole logic; the public members only choose the manifest type and, for
 * loading, the detail text. Signing runs from record to text without signature to a new envelope.
 * Loading runs from bytes to text to record, then checks the envelope found in the record against
 * that same text.
 */
#include "engine/crypto/manifest_trust.hpp"

#include <string>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/manifests/tolvar_json.hpp"

namespace TolvarExpress::Crypto {
namespace {

template <class Manifest>
Manifest SignManifest(const Manifest& manifest, std::string_view key_id,
                      std::span<const std::byte> private_key) {
  // The old envelope has to go before serialising. Otherwise a re-signed manifest would carry a
  // signature over text that the result no longer contains.
  Manifest unsigned_copy = manifest;
  unsigned_copy.Signature.reset();
  Manifest result = manifest;
  result.Signature =
      ManifestSigning::Sign(Manifests::TolvarJson::Serialize(unsigned_copy), key_id, private_key);
  return result;
}

// Parsing must come before verification because the signature to check is itself a member of the
// text. The text is only a view of the caller's bytes, so both steps see the same characters.
template <class Manifest>
Manifest LoadVerified(std::span<const std::byte> utf8, const KeyMap& keys, std::string_view detail) {
  // Bytes are always text, if only the empty one: an empty body (whose data
  // pointer may be null) is malformed JSON, not a missing argument.
  const std::string_view text = utf8.empty()
                                    ? std::string_view("")
                                    : std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size());
  std::optional<Manifest> manifest = Manifests::TolvarJson::Deserialize<Manifest>(text);
  // The null test has to stand first, since the right side dereferences the optional. The text
  // `null`, a missing signature and a failed check all end in the same exception.
  if (!manifest || !ManifestSigning::Verify(text, manifest->Signature, keys)) {
    throw Abstractions::SignatureVerificationException(detail);
  }
  return std::move(*manifest);
}

}  // namespace

Manifests::ReleaseManifest ManifestTrust::Sign(const Manifests::ReleaseManifest& manifest,
                                               std::string_view key_id,
                                               std::span<const std::byte> private_key) {
  return SignManifest(manifest, key_id, private_key);
}

Manifests::ConfigManifest ManifestTrust::Sign(const Manifests::ConfigManifest& manifest,
                                              std::string_view key_id,
                                              std::span<const std::byte> private_key) {
  return SignManifest(manifest, key_id, private_key);
}

Manifests::BootstrapperManifest ManifestTrust::Sign(const Manifests::BootstrapperManifest& manifest,
                                                    std::string_view key_id,
                                                    std::span<const std::byte> private_key) {
  return SignManifest(manifest, key_id, private_key);
}

Manifests::ReleaseManifest ManifestTrust::LoadVerifiedRelease(std::span<const std::byte> utf8,
                                                              const KeyMap& keys) {
  // The manifest type appears only in the template's return type, so it cannot be deduced. The
  // detail constant must be paired with it by hand here.
  return LoadVerified<Manifests::ReleaseManifest>(utf8, keys, ReleaseSignatureDetail);
}

Manifests::ConfigManifest ManifestTrust::LoadVerifiedConfig(std::span<const std::byte> utf8,
                                                            const KeyMap& keys) {
  return LoadVerified<Manifests::ConfigManifest>(utf8, keys, ConfigSignatureDetail);
}

Manifests::BootstrapperManifest ManifestTrust::LoadVerifiedBootstrapper(std::span<const std::byte> utf8,
                                                                        const KeyMap& keys) {
  return LoadVerified<Manifests::BootstrapperManifest>(utf8, keys, BootstrapperSignatureDetail);
}

}  // namespace TolvarExpress::Crypto
