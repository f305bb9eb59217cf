#pragma once

#include <string>

namespace TolvarExpress::Manifests {

// The detached Ed25519 signature a signed manifest carries under
// SignatureProperty: the signing key's id, the algorithm name (only
// SignatureAlgorithm is accepted) and the 64-byte signature in padded Base64.
struct SignatureEnvelope {
  std::string KeyId;
  std::string Alg;
  std::string Sig;

  friend bool operator==(const SignatureEnvelope&, const SignatureEnvelope&) = default;
};

}  // namespace TolvarExpress::Manifests
