#pragma once

#include <string>

namespace TolvarExpress::Manifests {

// A trusted public key: its id, its algorithm name (entries of another
// algorithm than SignatureAlgorithm are ignored) and the key in padded Base64.
struct PublicKeyEntry {
  std::string Id;
  std::string Alg;
  std::string Key;

  friend bool operator==(const PublicKeyEntry&, const PublicKeyEntry&) = default;
};

}  // namespace TolvarExpress::Manifests
