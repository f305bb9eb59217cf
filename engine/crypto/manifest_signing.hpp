#pragma once
// Detached-in-place manifest signatures: a manifest carries its signature
// envelope as the root member Manifests::SignatureProperty, and the signature
// covers the canonical bytes (JsonCanonicalizer) of the received text without
// that member. Every other member, including ones no record declares, is
// covered; the sender's member order, whitespace and string escapes are not.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/name_comparer.hpp"
#include "engine/manifests/public_key_entry.hpp"
#include "engine/manifests/signature_envelope.hpp"

namespace TolvarExpress::Crypto {

// Trusted keys: key id -> raw Ed25519 public key.
using KeyMap = std::map<std::string, std::vector<std::byte>, NameComparer>;

class ManifestSigning {
 public:
  // The envelope (key id, SignatureAlgorithm, padded Base64 signature) for
  // the text. Core::JsonException for malformed text or duplicate member
  // names; Core::ArgumentException for the literal null or a key shorter than
  // 32 bytes.
  static Manifests::SignatureEnvelope Sign(std::string_view json_text, std::string_view key_id,
                                           std::span<const std::byte> private_key);

  // True only when every check holds, tested in this order: an envelope is
  // present, its algorithm is SignatureAlgorithm (exact), the key map holds
  // its key id, its signature is valid Base64, and the signature verifies
  // over the text's canonical bytes. A document with duplicate member names
  // verifies false. Malformed text is a Core::JsonException and a public key
  // shorter than 32 bytes a Core::ArgumentException.
  static bool Verify(std::string_view json_text, const std::optional<Manifests::SignatureEnvelope>& envelope,
                     const KeyMap& keys);

  // The keys of the entries whose algorithm is SignatureAlgorithm (exact); a
  // later entry replaces an earlier one of the same id; other algorithms are
  // skipped. Core::FormatException when a kept entry's key is not valid Base64.
  static KeyMap ToKeyMap(std::span<const Manifests::PublicKeyEntry> entries);
};

}  // namespace TolvarExpress::Crypto
