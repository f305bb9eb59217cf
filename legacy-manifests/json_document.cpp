/*
 * Turns JSON text into a JsonNode tree by letting RapidJSON's event parser drive a TreeBuilder.
 * Each event places one node: containers are pushed on a stack while open, and a value goes into
 * the container on top. A handler that returns false stops the parse, and ParseJson turns that,
 * like a syntax error, into a JsonException. The builder writes straight into ParseJson's root, so
 * a failed parse discards the partial tree.
 */
#include "legacy-manifests/json_document.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>

#include "legacy-manifests/legacy_exceptions.hpp"

namespace Quarn::UpdateSystem::Detail {
namespace {

// Decoded \uDC00-style lone surrogates come out of the parser as ED A0..BF
// sequences, which are not UTF-8.
bool HoldsSurrogate(const char* data, std::size_t length) {
  for (std::size_t i = 0; i + 1 < length; ++i) {
    // In valid UTF-8 an ED byte is followed by 80..9F. The mask keeps the top three bits: U+DC00
    // comes as ED B0 80 and B0 gives A0, a match, while U+D7FF is ED 9F BF and 9F gives 80.
    if (static_cast<unsigned char>(data[i]) == 0xED &&
        (static_cast<unsigned char>(data[i + 1]) & 0xE0) == 0xA0) {
      return true;
    }
  }
  return false;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(JsonNode& root) : root_(root) {}

  bool Null() { return Add(JsonNode::Kind::Null, {}); }
  bool Bool(bool value) { return Add(value ? JsonNode::Kind::True : JsonNode::Kind::False, {}); }
  // With numbers-as-strings parsing every number arrives through RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Add(JsonNode::Kind::Number, std::string_view(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (HoldsSurrogate(text, length)) return Fail("a string holds an unpaired surrogate");
    return Add(JsonNode::Kind::String, std::string_view(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (HoldsSurrogate(text, length)) return Fail("a member name holds an unpaired surrogate");
    // The name waits here until its value arrives, when Place moves it into the parent.
    pending_key_.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(JsonNode::Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(JsonNode::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  const std::string& Failure() const { return failure_; }

 private:
  bool Fail(std::string message) {
    failure_ = std::move(message);
    return false;
  }

  // Adds the name and the value slot in the same call, so keys[i] names items[i] in every object.
  // An empty stack means the document's top value, which goes into the root.
  JsonNode* Place(JsonNode::Kind kind) {
    JsonNode* slot;
    if (stack_.empty()) {
      slot = &root_;
    } else {
      JsonNode& parent = *stack_.back();
      if (parent.kind == JsonNode::Kind::Object) {
        parent.keys.push_back(std::move(pending_key_));
        pending_key_.clear();
      }
      slot = &parent.items.emplace_back();
    }
    slot->kind = kind;
    return slot;
  }

  bool Add(JsonNode::Kind kind, std::string_view text) {
    Place(kind)->text.assign(text);
    return true;
  }

  bool Open(JsonNode::Kind kind) {
    // Tested before the push: with 64 containers open the 65th is refused, while a plain value
    // inside the 64th is still accepted.
    if (stack_.size() >= kMaxJsonDepth) {
      return Fail("the document nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    // A child's vector may grow while it is open, but the parent's element it
    // lives in does not move: the parent only grows after the child closes.
    stack_.push_back(Place(kind));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  JsonNode& root_;
  // The open containers, innermost last. They point into the tree under root_ and own nothing.
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  std::string failure_;
};

}  // namespace

JsonNode ParseJson(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.find('\0') != std::string_view::npos) {
    throw JsonException("The document holds a NUL byte.");
  }
  JsonNode root;
  TreeBuilder builder(root);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  // The iterative mode keeps the parser's state off the call stack, so nesting does not turn into
  // recursion while parsing.
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    std::string reason =
        builder.Failure().empty() ? rapidjson::GetParseError_En(result.Code()) : builder.Failure();
    // The offset counts from after a skipped byte-order mark.
    throw JsonException("The document is not valid JSON at offset " + std::to_string(result.Offset()) + ": " +
                        reason);
  }
  return root;
}

}  // namespace Quarn::UpdateSystem::Detail
