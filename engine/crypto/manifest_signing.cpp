/*
 * Signs and verifies manifests by joining canonical bytes, raw Ed25519 and Base64. Sign and Verify
 * must leave out the same root member, or the bytes they work on would differ. ToKeyMap builds the
 * map in which Verify looks up the envelope's key id.
 */
#include "engine/crypto/manifest_signing.hpp"

#include "engine/crypto/base64.hpp"
#include "engine/crypto/ed25519.hpp"
#include "engine/crypto/json_canonicalizer.hpp"
#include "engine/manifests/json_names.hpp"
#include "engine/manifests/manifest_texts.hpp"

namespace TolvarExpress::Crypto {

using Manifests::SignatureAlgorithm;
using Manifests::SignatureProperty;

Manifests::SignatureEnvelope ManifestSigning::Sign(std::string_view json_text, std::string_view key_id,
                                                   std::span<const std::byte> private_key) {
  const auto signed_bytes = JsonCanonicalizer::CanonicalizeForSigning(json_text, SignatureProperty);
  const auto signature = Ed25519::Sign(signed_bytes, private_key);
  return Manifests::SignatureEnvelope{std::string(key_id), std::string(SignatureAlgorithm),
                                      Base64::Encode(signature)};
}

bool ManifestSigning::Verify(std::string_view json_text,
                             const std::optional<Manifests::SignatureEnvelope>& envelope,
                             const KeyMap& keys) {
  // The envelope is judged before the text is parsed, so malformed text raises an error only when
  // the checks up to the decoded signature have passed.
  if (!envelope) return false;
  if (envelope->Alg != SignatureAlgorithm) return false;
  const auto key = keys.find(envelope->KeyId);
  if (key == keys.end()) return false;
  const auto signature = Base64::TryDecode(envelope->Sig);
  if (!signature) return false;
  // The Try form turns duplicate names into false, where Sign throws.
  const auto signed_bytes = JsonCanonicalizer::TryCanonicalizeForSigning(json_text, SignatureProperty);
  if (!signed_bytes) return false;
  return Ed25519::Verify(*signed_bytes, *signature, key->second);
}

KeyMap ManifestSigning::ToKeyMap(std::span<const Manifests::PublicKeyEntry> entries) {
  KeyMap keys;
  for (const auto& entry : entries) {
    // Tested before decoding, so the key text of a skipped entry may be anything.
    if (entry.Alg != SignatureAlgorithm) continue;
    keys.insert_or_assign(entry.Id, Base64::Decode(entry.Key));
  }
  return keys;
}

}  // namespace TolvarExpress::Crypto
