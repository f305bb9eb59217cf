#pragma once
// The canonical form of a JSON document, the bytes a manifest signature signs.
//
// The form depends only on the document's content, never on how the sender
// laid it out: no whitespace; object members sorted by name with NameComparer
// (ordinal, byte-wise over UTF-8); array elements in document order; strings
// decoded and written again by one fixed encoder; numbers written exactly as
// received, byte for byte (1, 1.0, 1e0 and -0 stay four different texts).
//
// The string encoder, frozen because every signer and verifier must produce
// the same bytes: '"' and '\' as \" and \\; backspace, tab, line feed, form
// feed and carriage return as \b \t \n \f \r; every other character below
// U+0020 as \u00XX with upper-case hex digits; everything else, including '/',
// U+007F and all non-ASCII characters, as its UTF-8 bytes.
//
// A document that holds two members of one name in the same object, at any
// depth, has no canonical form: readers keep the last of them while a signer
// may have seen the first, so such a document is refused (Core::JsonException).

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/manifests/json_value.hpp"

namespace TolvarExpress::Crypto {

// The argument error raised when a text to be signed or verified is the JSON
// literal null (there is no document).
inline constexpr std::string_view NullJsonMessage = "The JSON text is the literal null, not a document.";
inline constexpr std::string_view NullJsonParameter = "json";

class JsonCanonicalizer {
 public:
  // The canonical bytes of a value; the null value gives the literal null.
  // Core::JsonException for duplicate member names, for a string that is not
  // valid UTF-8, or for nesting deeper than Manifests::MaxJsonDepth.
  static std::vector<std::byte> Canonicalize(const Manifests::JsonValue& node);

  // Parses `json_text` (Core::JsonException when malformed), removes the root
  // object's member named exactly `member_name` (nothing when there is none;
  // an array or scalar root is used whole) and returns the canonical bytes of
  // the rest. The literal null is a Core::ArgumentException (NullJsonMessage).
  static std::vector<std::byte> CanonicalizeForSigning(std::string_view json_text,
                                                       std::string_view member_name);

  // As CanonicalizeForSigning, but a document with duplicate member names
  // gives nothing instead of an error: for a verifier such a document simply
  // carries no valid signature.
  static std::optional<std::vector<std::byte>> TryCanonicalizeForSigning(std::string_view json_text,
                                                                         std::string_view member_name);
};

}  // namespace TolvarExpress::Crypto
