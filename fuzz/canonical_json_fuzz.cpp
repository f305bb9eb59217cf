// Canonical signing form over arbitrary text. Properties checked:
//  - the only failures are the JSON error (malformed text, duplicate member
//    names) and the argument error (the literal null);
//  - the canonical bytes are themselves JSON, and canonicalising them again
//    gives the same bytes (the form is a fixed point);
//  - the refusing and the non-refusing entry points agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/exceptions.hpp"
#include "engine/crypto/json_canonicalizer.hpp"

using TolvarExpress::Crypto::JsonCanonicalizer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kDropped = "signature";

  std::optional<std::vector<std::byte>> canonical;
  try {
    canonical = JsonCanonicalizer::TryCanonicalizeForSigning(text, kDropped);
  } catch (const TolvarExpress::Core::JsonException&) {
    return 0;
  } catch (const TolvarExpress::Core::ArgumentException&) {
    return 0;
  }

  bool refused = false;
  try {
    if (JsonCanonicalizer::CanonicalizeForSigning(text, kDropped) != canonical) std::abort();
  } catch (const TolvarExpress::Core::JsonException&) {
    refused = true;
  }
  if (refused != !canonical.has_value()) std::abort();
  if (!canonical) return 0;

  const std::string_view again_text(reinterpret_cast<const char*>(canonical->data()), canonical->size());
  const auto again = JsonCanonicalizer::CanonicalizeForSigning(again_text, kDropped);
  if (again != *canonical) std::abort();
  return 0;
}
