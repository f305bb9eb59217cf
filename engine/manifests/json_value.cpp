/*
 * Turns JSON text into a JsonValue tree and back, refusing text that breaks the strict reading
 * rules. ParseJson first looks for NUL bytes, then lets the RapidJSON reader send events to
 * TreeBuilder, which assembles the tree and records why it stopped the reader, if it did.
 * WriteJson walks a tree through WriteValue, with one of two RapidJSON writers, and checks each
 * string and name with IsValidUtf8 on the way. Numbers pass through as text in both directions.
 * The typed accessors rest on one invariant: kind_ and the alternative held in data_ always belong
 * together.
 */
#include "engine/manifests/json_value.hpp"

#include <cstring>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Manifests {

namespace {

// The expected kind comes first in the arguments but last in the message, as in "The JSON value is
// a string, not a number."
[[noreturn]] void ThrowWrongKind(JsonValue::Kind expected, JsonValue::Kind actual) {
  throw Core::JsonException(
      fmt::format("The JSON value is {}, not {}.", DescribeKind(actual), DescribeKind(expected)));
}

// UTF-16 surrogates encoded as UTF-8 (ED A0..BF xx). The reader turns an
// unpaired \uDC00..\uDFFF escape into such bytes instead of failing; they are
// not valid UTF-8, so a text holding one is refused.
bool HoldsEncodedSurrogate(const char* text, std::size_t length) {
  const char* end = text + length;
  const char* p = text;
  while (true) {
    p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<std::size_t>(end - p)));
    // A lead byte at the very end has no second byte to inspect, so it is not counted as a
    // surrogate here.
    if (p == nullptr || p + 1 >= end) return false;
    // ED also starts ordinary characters: ED 9F BF is U+D7FF, while ED A0 80 would be U+D800, the
    // first surrogate. The cast matters because plain char may be signed.
    if (static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    ++p;
  }
}

// Builds the tree from the reader's events without recursion. The reader runs
// iteratively and has no depth limit of its own, so the limit is counted here,
// for every container in the text alike.
//
// The items of all open containers share two scratch stacks; a container's
// vector is made once, at its exact size, when it closes.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  // A handler can only answer true or false, so the reader's own error code cannot tell these
  // cases apart. ParseJson reads this value to choose the message.
  enum class Failure { None, TooDeep, Surrogate };

  bool Null() { return Add(JsonValue()); }
  bool Bool(bool b) { return Add(JsonValue::MakeBoolean(b)); }
  // Called for numbers because ParseJson sets the numbers-as-strings flag. The text is copied
  // unconverted, so 1.0 and 1e0 stay different.
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return Add(JsonValue::MakeNumber(std::string(str, length)));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (HoldsEncodedSurrogate(str, length)) return Fail(Failure::Surrogate);
    return Add(JsonValue::MakeString(std::string(str, length)));
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (HoldsEncodedSurrogate(str, length)) return Fail(Failure::Surrogate);
    // Held until the member's value is complete; Add then moves it into the member.
    key_.assign(str, length);
    return true;
  }
  bool StartObject() { return Open(true); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(false); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  // Moves the tree out, so call it once, and only after a parse without error.
  JsonValue TakeRoot() { return std::move(root_); }
  Failure GetFailure() const { return failure_; }

 private:
  struct Frame {
    bool is_object;
    std::size_t start;       // first scratch entry of this container
    std::string parent_key;  // the member name this container is the value of
  };

  bool Fail(Failure failure) {
    failure_ = failure;
    // Returning false from an event makes the reader stop at once with an error.
    return false;
  }

  bool Open(bool is_object) {
    // Tests the depth before the new container is pushed: with 64 open, the 65th is refused.
    if (frames_.size() >= static_cast<std::size_t>(MaxJsonDepth)) return Fail(Failure::TooDeep);
    // The pending name is parked in the frame, since names inside the new container would
    // overwrite key_.
    frames_.push_back(Frame{is_object, is_object ? members_.size() : items_.size(), std::move(key_)});
    return true;
  }

  // Takes the entries from the frame's start to the end of its stack, which are exactly this
  // container's, because inner containers have already removed theirs. For {"a":[1,2]} the array
  // closes with items 1 and 2 and start 0; both move into its vector, the name "a" comes back from
  // the frame, and Add stores the array as that member.
  bool Close() {
    Frame frame = std::move(frames_.back());
    // The frame must be gone before Add runs, or the container would be added to itself rather
    // than to its parent.
    frames_.pop_back();
    JsonValue value;
    if (frame.is_object) {
      auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.start);
      value = JsonValue::MakeObject(
          std::vector<JsonMember>(std::make_move_iterator(first), std::make_move_iterator(members_.end())));
      // The moved-from entries are dropped so that the outer container's entries are again at the
      // top of the stack.
      members_.erase(first, members_.end());
    } else {
      auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.start);
      value = JsonValue::MakeArray(
          std::vector<JsonValue>(std::make_move_iterator(first), std::make_move_iterator(items_.end())));
      items_.erase(first, items_.end());
    }
    key_ = std::move(frame.parent_key);
    return Add(std::move(value));
  }

  bool Add(JsonValue&& value) {
    // No open container means that this value is the root.
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (frames_.back().is_object) {
      members_.push_back(JsonMember{std::move(key_), std::move(value)});
    } else {
      items_.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
  std::string key_;
  JsonValue root_;
  Failure failure_ = Failure::None;
};

[[noreturn]] void ThrowNotUtf8() {
  throw Core::JsonException("A string to be written as JSON is not valid UTF-8 text.");
}

// A template because the compact and the indented writer are separate types whose methods are not
// virtual. It recurses once per nesting level, which ParseJson limits to MaxJsonDepth for trees it
// has read.
template <class Writer>
void WriteValue(Writer& writer, const JsonValue& value) {
  switch (value.GetKind()) {
    case JsonValue::Kind::Null:
      writer.Null();
      return;
    case JsonValue::Kind::Boolean:
      writer.Bool(value.GetBoolean());
      return;
    case JsonValue::Kind::Number: {
      const std::string& text = value.NumberText();
      // RawValue copies the text without checking it, which is why MakeNumber requires a valid
      // JSON number.
      writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
      return;
    }
    case JsonValue::Kind::String: {
      const std::string& text = value.GetString();
      // The writers are used with their default flags, which do not validate the encoding, so it
      // is checked before the bytes are handed over.
      if (!IsValidUtf8(text)) ThrowNotUtf8();
      writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      return;
    }
    case JsonValue::Kind::Array:
      writer.StartArray();
      for (const JsonValue& item : value.Items()) WriteValue(writer, item);
      writer.EndArray();
      return;
    case JsonValue::Kind::Object:
      writer.StartObject();
      for (const JsonMember& member : value.Members()) {
        if (!IsValidUtf8(member.Name)) ThrowNotUtf8();
        writer.Key(member.Name.data(), static_cast<rapidjson::SizeType>(member.Name.size()));
        WriteValue(writer, member.Value);
      }
      writer.EndObject();
      return;
  }
}

}  // namespace

const char* DescribeKind(JsonValue::Kind kind) noexcept {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Boolean: return "a boolean";
    case JsonValue::Kind::Number: return "a number";
    case JsonValue::Kind::String: return "a string";
    case JsonValue::Kind::Array: return "an array";
    case JsonValue::Kind::Object: return "an object";
  }
  // Reached only by a value outside the enumeration; the switch covers the named kinds.
  return "a value";
}

// Like the other Make functions, sets kind_ and data_ together. The accessors check kind_ alone
// and then dereference the variant's pointer, so a mismatch would dereference null.
JsonValue JsonValue::MakeBoolean(bool value) {
  JsonValue v;
  v.kind_ = Kind::Boolean;
  v.data_ = value;
  return v;
}

JsonValue JsonValue::MakeNumber(std::string raw_text) {
  JsonValue v;
  v.kind_ = Kind::Number;
  v.data_ = std::move(raw_text);
  return v;
}

JsonValue JsonValue::MakeString(std::string value) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.data_ = std::move(value);
  return v;
}

JsonValue JsonValue::MakeArray(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.data_ = std::move(items);
  return v;
}

JsonValue JsonValue::MakeObject(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.data_ = std::move(members);
  return v;
}

bool JsonValue::GetBoolean() const {
  if (kind_ != Kind::Boolean) ThrowWrongKind(Kind::Boolean, kind_);
  return *std::get_if<bool>(&data_);
}

const std::string& JsonValue::NumberText() const {
  if (kind_ != Kind::Number) ThrowWrongKind(Kind::Number, kind_);
  return *std::get_if<std::string>(&data_);
}

const std::string& JsonValue::GetString() const {
  if (kind_ != Kind::String) ThrowWrongKind(Kind::String, kind_);
  return *std::get_if<std::string>(&data_);
}

std::string& JsonValue::GetString() {
  if (kind_ != Kind::String) ThrowWrongKind(Kind::String, kind_);
  return *std::get_if<std::string>(&data_);
}

const std::vector<JsonValue>& JsonValue::Items() const {
  if (kind_ != Kind::Array) ThrowWrongKind(Kind::Array, kind_);
  return *std::get_if<std::vector<JsonValue>>(&data_);
}

std::vector<JsonValue>& JsonValue::Items() {
  if (kind_ != Kind::Array) ThrowWrongKind(Kind::Array, kind_);
  return *std::get_if<std::vector<JsonValue>>(&data_);
}

const std::vector<JsonMember>& JsonValue::Members() const {
  if (kind_ != Kind::Object) ThrowWrongKind(Kind::Object, kind_);
  return *std::get_if<std::vector<JsonMember>>(&data_);
}

std::vector<JsonMember>& JsonValue::Members() {
  if (kind_ != Kind::Object) ThrowWrongKind(Kind::Object, kind_);
  return *std::get_if<std::vector<JsonMember>>(&data_);
}

// Searches backwards, so {"a":1,"a":2} yields 2 for "a". The pointer refers into this value's
// member list and may dangle once that list is changed.
const JsonValue* JsonValue::FindLast(std::string_view name) const {
  const auto& members = Members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Name == name) return &it->Value;
  }
  return nullptr;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  // The kind has to be compared as well: the number 1 and the string "1" hold the same text in the
  // same variant alternative.
  return a.kind_ == b.kind_ && a.data_ == b.data_;
}

JsonValue ParseJson(std::string_view text) {
  // Must run before the parse: the reader takes a NUL character as the end of its input, so one
  // inside the text could hide whatever follows it.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    throw Core::JsonException(fmt::format("The JSON text holds a NUL byte at offset {}.",
                                          static_cast<const char*>(std::memchr(text.data(), '\0', text.size())) -
                                              text.data()));
  }
  // Validation rejects malformed UTF-8, the iterative mode keeps deep nesting off the call stack,
  // and the last flag routes numbers to RawNumber. The stop-when-done flag is left out, so content
  // after the root value is an error.
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TreeBuilder builder;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    std::string reason;
    // When the builder stopped the reader, the library's text would only speak of termination, so
    // the recorded reason takes its place. Otherwise the library's own description is used.
    switch (builder.GetFailure()) {
      case TreeBuilder::Failure::TooDeep:
        reason = fmt::format("The JSON text is nested deeper than {} levels.", MaxJsonDepth);
        break;
      case TreeBuilder::Failure::Surrogate:
        reason = "The JSON text holds an unpaired UTF-16 surrogate.";
        break;
      case TreeBuilder::Failure::None:
        reason = rapidjson::GetParseError_En(result.Code());
        break;
    }
    throw Core::JsonException(fmt::format("Invalid JSON at offset {}: {}", result.Offset(), reason));
  }
  return builder.TakeRoot();
}

// Takes the length and the allowed second byte from the lead byte, then checks the rest. E2 82 AC
// has length 3, 82 lies within 80 to BF, AC is a continuation byte, and the scan moves on by 3. ED
// A0 80 fails because ED lowers the upper bound to 9F. Empty text is valid.
bool IsValidUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // no overlong forms
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      // Covers stray continuation bytes 80 to BF, the leads C0 and C1, which could only start
      // overlong forms, and F5 to FF.
      return false;
    }
    // Keeps the reads below inside the text when a sequence is cut off at its end.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

std::string_view SkipByteOrderMark(std::string_view text) noexcept {
  // Removes a single mark; a second one stays in the text and ParseJson then rejects it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// If a string fails the UTF-8 check, the exception leaves before anything is returned, so a caller
// never sees partly written text.
std::string WriteJson(const JsonValue& value, JsonLayout layout) {
  rapidjson::StringBuffer buffer;
  if (layout == JsonLayout::Compact) {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    WriteValue(writer, value);
  } else {
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    WriteValue(writer, value);
  }
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace TolvarExpress::Manifests
