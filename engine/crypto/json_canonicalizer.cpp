/*
 * Turns a JSON value into its canonical bytes by a recursive walk that feeds a RapidJSON writer.
 * For signing, the text is first parsed, tested for null and stripped of one root member, and the
 * rest takes the same walk. Both stages report a repeated name with the internal DuplicateMember,
 * which each public entry point must catch: two turn it into a JsonException, the third into an
 * empty optional. Output written before a failure is discarded with its local vector.
 */
#include "engine/crypto/json_canonicalizer.hpp"

#include <rapidjson/writer.h>

#include <algorithm>
#include <string>
#include <utility>

#include "engine/core/exceptions.hpp"
#include "engine/core/name_comparer.hpp"

namespace TolvarExpress::Crypto {
namespace {

using Manifests::JsonMember;
using Manifests::JsonValue;

// RapidJSON output stream that appends to a byte vector.
class ByteSink {
 public:
  using Ch = char;
  // Keeps a reference, so the vector must outlive the sink.
  explicit ByteSink(std::vector<std::byte>& out) : out_(out) {}
  void Put(Ch c) { out_.push_back(static_cast<std::byte>(c)); }
  // RapidJSON requires this of a stream; bytes go straight into the vector, so nothing is pending.
  void Flush() {}

 private:
  std::vector<std::byte>& out_;
};

// UTF-8 in, UTF-8 out, encoding validated: the fixed encoder described in the
// header. Changing any template argument or flag here changes every signature.
using CanonicalWriter = rapidjson::Writer<ByteSink, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                          rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// Thrown inside the walk so that the caller can tell a duplicate apart from
// the other failures.
struct DuplicateMember {
  // An owned copy, because unwinding may destroy the document that held the name before a handler
  // reads it.
  std::string name;
};

// Serves one root value: a RapidJSON writer is finished after its root, so each call makes a new
// instance.
class Canonicalizer {
 public:
  explicit Canonicalizer(std::vector<std::byte>& out) : sink_(out), writer_(sink_) {}

  // The root has depth 1 and each nested value one more. Only containers check the limit, so a
  // scalar inside the deepest allowed array is still written.
  void Write(const JsonValue& value, int depth) {
    switch (value.GetKind()) {
      case JsonValue::Kind::Null:
        writer_.Null();
        return;
      case JsonValue::Kind::Boolean:
        writer_.Bool(value.GetBoolean());
        return;
      case JsonValue::Kind::Number: {
        const std::string& text = value.NumberText();
        // Copies the digits as received. The writer's own number methods would format a parsed
        // value and could merge 1.0 with 1e0.
        writer_.RawValue(text.data(), text.size(), rapidjson::kNumberType);
        return;
      }
      case JsonValue::Kind::String:
        WriteString(value.GetString(), /*is_name=*/false);
        return;
      case JsonValue::Kind::Array:
        Enter(depth);
        writer_.StartArray();
        for (const JsonValue& item : value.Items()) Write(item, depth + 1);
        writer_.EndArray();
        return;
      case JsonValue::Kind::Object:
        Enter(depth);
        WriteObject(value.Members(), depth);
        return;
    }
  }

 private:
  // Runs before a container writes or recurses, which bounds the recursion of Write.
  static void Enter(int depth) {
    if (depth > Manifests::MaxJsonDepth) {
      throw Core::JsonException("The JSON value is nested deeper than " +
                                std::to_string(Manifests::MaxJsonDepth) +
                                " levels and has no canonical form.");
    }
  }

  // Sorts pointers, so whole subtrees are not copied and the input keeps its order.
  void WriteObject(const std::vector<JsonMember>& members, int depth) {
    std::vector<const JsonMember*> sorted;
    sorted.reserve(members.size());
    for (const JsonMember& member : members) sorted.push_back(&member);
    std::stable_sort(sorted.begin(), sorted.end(), [](const JsonMember* a, const JsonMember* b) {
      return NameComparer{}(a->Name, b->Name);
    });
    // Sorting puts equal names side by side, so comparing neighbours is enough: b, a, b becomes a,
    // b, b and throws at i = 2. Starting at 1 lets empty and one-member objects through.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (NameComparer::Equals(sorted[i - 1]->Name, sorted[i]->Name)) throw DuplicateMember{sorted[i]->Name};
    }
    writer_.StartObject();
    for (const JsonMember* member : sorted) {
      WriteString(member->Name, /*is_name=*/true);
      Write(member->Value, depth + 1);
    }
    writer_.EndObject();
  }

  // The explicit length keeps embedded NUL characters. With the validation flag set, the writer
  // returns false on bad UTF-8, so the result must be checked.
  void WriteString(const std::string& text, bool is_name) {
    const auto length = static_cast<rapidjson::SizeType>(text.size());
    const bool ok = is_name ? writer_.Key(text.data(), length) : writer_.String(text.data(), length);
    if (!ok) throw Core::JsonException("A JSON string is not valid UTF-8 and has no canonical form.");
  }

  // Must stay declared before writer_, which is constructed with a pointer to it.
  ByteSink sink_;
  CanonicalWriter writer_;
};

std::vector<std::byte> CanonicalizeOrDuplicate(const JsonValue& node) {
  std::vector<std::byte> out;
  Canonicalizer(out).Write(node, 1);
  return out;
}

// Being noreturn, it lets the catch blocks below end without a return value.
[[noreturn]] void ThrowDuplicate(const DuplicateMember& duplicate) {
  throw Core::JsonException("The JSON document has more than one member named '" + duplicate.name +
                            "' in one object and has no canonical form.");
}

// The parsed document with the root's member of that name removed. A
// duplicated member of that name is refused like any other duplicate, before
// the removal could hide it.
JsonValue ParseForSigning(std::string_view json_text, std::string_view member_name) {
  JsonValue root = Manifests::ParseJson(json_text);
  if (root.IsNull()) {
    throw Core::ArgumentException(std::string(NullJsonMessage) + " (Parameter '" +
                                  std::string(NullJsonParameter) + "')");
  }
  // Only the root is searched; nested members of the same name stay in the signed bytes.
  if (root.IsObject()) {
    auto& members = root.Members();
    auto named = [&](const JsonMember& m) { return NameComparer::Equals(m.Name, member_name); };
    if (std::count_if(members.begin(), members.end(), named) > 1)
      throw DuplicateMember{std::string(member_name)};
    std::erase_if(members, named);
  }
  return root;
}

}  // namespace

std::vector<std::byte> JsonCanonicalizer::Canonicalize(const JsonValue& node) {
  try {
    return CanonicalizeOrDuplicate(node);
  } catch (const DuplicateMember& duplicate) {
    ThrowDuplicate(duplicate);
  }
}

std::vector<std::byte> JsonCanonicalizer::CanonicalizeForSigning(std::string_view json_text,
                                                                 std::string_view member_name) {
  try {
    return CanonicalizeOrDuplicate(ParseForSigning(json_text, member_name));
  } catch (const DuplicateMember& duplicate) {
    ThrowDuplicate(duplicate);
  }
}

// Only duplicates give an empty result; malformed text, the literal null and too deep nesting
// still throw.
std::optional<std::vector<std::byte>> JsonCanonicalizer::TryCanonicalizeForSigning(
    std::string_view json_text, std::string_view member_name) {
  try {
    return CanonicalizeOrDuplicate(ParseForSigning(json_text, member_name));
  } catch (const DuplicateMember&) {
    return std::nullopt;
  }
}

}  // namespace TolvarExpress::Crypto
