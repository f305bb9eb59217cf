#pragma once
// Pure Ed25519 (RFC 8032: no context, no pre-hashing) on raw keys: a 32-byte
// private key (the RFC's seed), a 32-byte public key and 64-byte signatures.
// Base64 forms of keys and signatures belong to the callers.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace TolvarExpress::Crypto {

class Ed25519 {
 public:
  static constexpr std::size_t KeySize = 32;
  static constexpr std::size_t SignatureSize = 64;

  // A new pair (private key, public key) from the system's secure random source.
  static std::pair<std::vector<std::byte>, std::vector<std::byte>> GenerateKeyPair();

  // Only the first 32 bytes of a key are read; a shorter key is an
  // ArgumentException.
  static std::vector<std::byte> PublicKeyFromPrivate(std::span<const std::byte> private_key);

  // Deterministic: the same key and message give the same 64 bytes.
  static std::vector<std::byte> Sign(std::span<const std::byte> message,
                                     std::span<const std::byte> private_key);

  // False for any mismatch: a signature that is not 64 bytes, an altered
  // message or signature, the wrong key, and a public key that does not encode
  // a point of the curve (such a key is accepted when read and can never
  // verify). A public key shorter than 32 bytes is an ArgumentException.
  static bool Verify(std::span<const std::byte> message, std::span<const std::byte> signature,
                     std::span<const std::byte> public_key);
};

}  // namespace TolvarExpress::Crypto
