#pragma once
// The parsed form of a legacy document: a plain tree that keeps members in
// document order (duplicates included) and numbers as their exact text, so
// the record readers decide integer kinds and ranges themselves.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Quarn::UpdateSystem::Detail {

struct JsonNode {
  enum class Kind : unsigned char { Null, False, True, Number, String, Array, Object };

  Kind kind = Kind::Null;
  std::string text;               // a string's decoded value, or a number's exact text
  std::vector<JsonNode> items;    // an array's elements, or an object's member values
  std::vector<std::string> keys;  // an object's member names, one per entry of items
};

// The deepest nesting of arrays and objects a document may have.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one JSON document: strict grammar (no comments, no trailing commas,
// nothing after the value), valid UTF-8 with no lone surrogates, no NUL bytes,
// at most kMaxJsonDepth levels. A leading UTF-8 byte-order mark is skipped.
// Failures raise JsonException.
JsonNode ParseJson(std::string_view text);

}  // namespace Quarn::UpdateSystem::Detail
