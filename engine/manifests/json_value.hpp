#pragma once
// The engine's JSON document tree and its one reader and writer.
//
// The tree keeps a document exactly as received, which the signing form and
// the record readers both rely on:
//  - a number is kept as its raw text, byte for byte (1, 1.0 and 1e0 stay
//    distinct; nothing is converted through a double);
//  - a string holds its decoded UTF-8 bytes;
//  - an object is an ordered list of members that keeps duplicates in text
//    order (readers decide what a duplicate means; the record readers take the
//    last one).
//
// Reading is strict: exactly one value with optional whitespace around it; no
// comments, trailing commas or content after the value; nesting of at most
// MaxJsonDepth levels, the root counting as one, everywhere in the text; no NUL
// byte anywhere; strings and names must be valid UTF-8 without lone
// surrogates. A leading byte-order mark is not JSON and is rejected: code that
// turns file or resource bytes into text strips it first (SkipByteOrderMark).
// Every failure is Core::JsonException.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace TolvarExpress::Manifests {

inline constexpr int MaxJsonDepth = 64;

struct JsonMember;

class JsonValue {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  // The null value.
  JsonValue() = default;

  static JsonValue MakeNull();
  static JsonValue MakeBoolean(bool value);
  // The text must be a JSON number; it is written back verbatim.
  static JsonValue MakeNumber(std::string raw_text);
  static JsonValue MakeString(std::string value);
  static JsonValue MakeArray();
  static JsonValue MakeArray(std::vector<JsonValue> items);
  static JsonValue MakeObject();
  static JsonValue MakeObject(std::vector<JsonMember> members);

  Kind GetKind() const noexcept { return kind_; }
  bool IsNull() const noexcept { return kind_ == Kind::Null; }
  bool IsBoolean() const noexcept { return kind_ == Kind::Boolean; }
  bool IsNumber() const noexcept { return kind_ == Kind::Number; }
  bool IsString() const noexcept { return kind_ == Kind::String; }
  bool IsArray() const noexcept { return kind_ == Kind::Array; }
  bool IsObject() const noexcept { return kind_ == Kind::Object; }

  // Typed access. Asking a value for another kind than its own raises
  // Core::JsonException, so a walker over received text reports a member of
  // the wrong kind as the JSON error it is.
  bool GetBoolean() const;
  // The number exactly as written in the text (or given to MakeNumber).
  const std::string& NumberText() const;
  const std::string& GetString() const;
  std::string& GetString();
  const std::vector<JsonValue>& Items() const;
  std::vector<JsonValue>& Items();
  // Members in text order, duplicates included.
  const std::vector<JsonMember>& Members() const;
  std::vector<JsonMember>& Members();

  // The last member whose name equals `name` exactly (ordinal), or nullptr.
  // Raises Core::JsonException when this is not an object.
  const JsonValue* FindLast(std::string_view name) const;

  // Structural equality: same kind, same raw number text, same strings, same
  // items, same members in the same order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // One alternative per representation; a number and a string both keep
  // their text, told apart by kind_.
  using Data = std::variant<std::monostate, bool, std::string, std::vector<JsonValue>, std::vector<JsonMember>>;

  Kind kind_ = Kind::Null;
  Data data_;
};

struct JsonMember {
  std::string Name;
  JsonValue Value;

  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonValue JsonValue::MakeNull() { return JsonValue(); }
inline JsonValue JsonValue::MakeArray() { return MakeArray(std::vector<JsonValue>()); }
inline JsonValue JsonValue::MakeObject() { return MakeObject(std::vector<JsonMember>()); }

// "null", "a boolean", "a number", "a string", "an array", "an object": for
// error messages.
const char* DescribeKind(JsonValue::Kind kind) noexcept;

// True when `text` is well-formed UTF-8: shortest forms only, no UTF-16
// surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) noexcept;

// Reads one JSON document under the rules above.
JsonValue ParseJson(std::string_view text);

// `text` without one leading UTF-8 byte-order mark (EF BB BF), if it has one.
std::string_view SkipByteOrderMark(std::string_view text) noexcept;

// The two layouts of written text. Compact: no whitespace between tokens.
// Indented: two spaces per level, each member and element on its own line,
// ": " after names, line feeds, an empty object or array on one line, no line
// feed after the root. Strings are escaped by the writer's one fixed encoder
// (quote, backslash and control characters; everything else as UTF-8).
// A string or name that is not valid UTF-8 raises Core::JsonException: text
// that no reader would accept is never produced.
enum class JsonLayout { Compact, Indented };

std::string WriteJson(const JsonValue& value, JsonLayout layout = JsonLayout::Compact);

}  // namespace TolvarExpress::Manifests
