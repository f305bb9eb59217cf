/*
 * Exercises the strict JSON reader and the writer through ParseJson, SkipByteOrderMark and
 * WriteJson. A table of texts settles what is accepted, and separate tests then look at the tree a
 * good text yields: number spelling, member order, decoded strings and access by the wrong kind.
 * The writer tests go the other way, from parsed and hand-built trees back to text. Rejected texts
 * and wrong-kind access are both expected as Core::JsonException.
 */
#include "engine/manifests/json_value.hpp"

#include <string>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Manifests {
namespace {

// Wraps the inner text in the given number of objects, so Nested(2) is {"a":{"a":1}}. An empty
// inner text stands for the scalar 1, which adds no level of its own.
std::string Nested(int levels, const std::string& inner = "") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += inner.empty() ? "1" : inner;
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

// The innermost array is empty, so NestedArrays(3) is [[[]]] and its depth equals the argument
// exactly.
std::string NestedArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct ReaderCase {
  const char* name;
  // Held as std::string rather than a C string so that a row can contain a NUL. Such rows pass
  // their length explicitly: 7 bytes of object, 1 NUL and 7 bytes of "garbage" make 15.
  std::string text;
  bool valid;
};

TEST(JsonReader, ConformanceTable) {
  // The depth rows pin the limit from both sides, 64 levels accepted and 65 refused. In the
  // "unread member" rows the outer object counts as one level, so Nested(64) inside it reaches 65
  // and Nested(63) reaches 64.
  const ReaderCase cases[] = {
      {"object", R"({"a":1,"b":[true,false,null],"c":"x"})", true},
      {"scalar root", "42", true},
      {"string root", R"("x")", true},
      {"null root", "null", true},
      {"whitespace around", " \t\r\n{}\n ", true},
      {"empty text", "", false},
      {"whitespace only", "  \n", false},
      {"line comment", "{} // c", false},
      {"block comment", "{/* c */}", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"trailing comma in array", "[1,2,]", false},
      {"second value", "{} {}", false},
      {"trailing garbage", "1 x", false},
      {"NUL after value", std::string("{\"a\":1}\0garbage", 15), false},
      {"NUL inside string", std::string("\"a\0b\"", 5), false},
      {"escaped NUL is a character", R"("a\u0000b")", true},
      {"single quotes", "{'a':1}", false},
      {"NaN", "NaN", false},
      {"Infinity", "[Infinity]", false},
      {"leading zero", "01", false},
      {"plus sign", "+1", false},
      {"unquoted name", "{a:1}", false},
      {"True capitalised", "True", false},
      {"lone low surrogate in string", R"("\udc00")", false},
      {"lone low surrogate in name", R"({"\udc00":1})", false},
      {"lone high surrogate", R"("\ud800")", false},
      {"high surrogate then letter", R"("\ud800x")", false},
      {"reversed pair", R"("\udc00\ud800")", false},
      {"surrogate pair", R"("\ud83d\ude00")", true},
      {"raw surrogate bytes", "\"\xED\xA0\x80\"", false},
      {"invalid UTF-8", "\"\xC3\x28\"", false},
      {"overlong UTF-8", "\"\xC0\xAF\"", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"unescaped control character", "\"a\tb\"", false},
      {"depth 64 objects", Nested(64), true},
      {"depth 65 objects", Nested(65), false},
      {"depth 64 arrays", NestedArrays(64), true},
      {"depth 65 arrays", NestedArrays(65), false},
      {"depth 65 inside an unread member", R"({"known":1,"skip":)" + Nested(64) + "}", false},
      {"depth 64 inside an unread member", R"({"known":1,"skip":)" + Nested(63) + "}", true},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the expectations below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    if (c.valid) {
      EXPECT_NO_THROW(ParseJson(c.text));
    } else {
      EXPECT_THROW(ParseJson(c.text), Core::JsonException);
    }
  }
}

TEST(JsonReader, KeepsNumbersAsWrittenAndDuplicatesInOrder) {
  // Numbers must keep their source spelling: 1.0 and 1e0 are equal in value but stay different
  // texts, and the 30-digit integer would not fit 64 bits.
  JsonValue v = ParseJson(R"({"n":[1.0,1e0,-0,1E+3,123456789012345678901234567890],"d":1,"d":2,"D":3})");
  const auto& numbers = v.FindLast("n")->Items();
  ASSERT_EQ(numbers.size(), 5u);
  EXPECT_EQ(numbers[0].NumberText(), "1.0");
  EXPECT_EQ(numbers[1].NumberText(), "1e0");
  EXPECT_EQ(numbers[2].NumberText(), "-0");
  EXPECT_EQ(numbers[3].NumberText(), "1E+3");
  EXPECT_EQ(numbers[4].NumberText(), "123456789012345678901234567890");

  const auto& members = v.Members();
  // The four members are n, d, d and D: a repeated name is kept as a second member, and names
  // differing in case are distinct. FindLast then picks the later d, with the text 2.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[1].Name, "d");
  EXPECT_EQ(members[1].Value.NumberText(), "1");
  EXPECT_EQ(members[2].Value.NumberText(), "2");
  EXPECT_EQ(v.FindLast("d")->NumberText(), "2");
  EXPECT_EQ(v.FindLast("D")->NumberText(), "3");
  EXPECT_EQ(v.FindLast("x"), nullptr);
}

TEST(JsonReader, DecodesEscapes) {
  // Covers a two-byte character, the short escapes, a surrogate pair that must join into one
  // four-byte UTF-8 sequence, and an escaped NUL that must not cut the string short.
  JsonValue v = ParseJson(R"(["\u00e9\/\"\\\n", "\ud83d\ude00", "a\u0000b"])");
  EXPECT_EQ(v.Items()[0].GetString(), "\xC3\xA9/\"\\\n");
  EXPECT_EQ(v.Items()[1].GetString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(v.Items()[2].GetString(), std::string("a\0b", 3));
}

TEST(JsonReader, WrongKindAccessIsAJsonError) {
  JsonValue v = ParseJson(R"({"a":"x"})");
  EXPECT_THROW(v.Items(), Core::JsonException);
  EXPECT_THROW(v.FindLast("a")->NumberText(), Core::JsonException);
  EXPECT_THROW(v.FindLast("a")->GetBoolean(), Core::JsonException);
  // A lookup on a value that is not an object throws, unlike a lookup of an absent name in an
  // object, which returns nullptr.
  EXPECT_THROW(JsonValue().FindLast("a"), Core::JsonException);
}

TEST(JsonReader, ByteOrderMarkIsStrippedOnlyOnRequest) {
  EXPECT_EQ(SkipByteOrderMark("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(SkipByteOrderMark("{}"), "{}");
  // Two of the mark's three bytes are not a mark and must come back untouched.
  EXPECT_EQ(SkipByteOrderMark("\xEF\xBB"), "\xEF\xBB");
  EXPECT_NO_THROW(ParseJson(SkipByteOrderMark("\xEF\xBB\xBF{}")));
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  const std::string text =
      R"({"a":1.50,"b":[],"c":{},"d":["x",null,true,false,-0],"e":{"f":"q\"\\\u0001/é"},"a":2})";
  JsonValue v = ParseJson(text);
  // The output must equal the input, including 1.50, -0 and both members named a. The control
  // character stays escaped, while the slash and é are written as they are.
  EXPECT_EQ(WriteJson(v), R"({"a":1.50,"b":[],"c":{},"d":["x",null,true,false,-0],"e":{"f":"q\"\\\u0001/é"},"a":2})");
  EXPECT_EQ(WriteJson(v, JsonLayout::Indented),
            "{\n"
            "  \"a\": 1.50,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    \"x\",\n"
            "    null,\n"
            "    true,\n"
            "    false,\n"
            "    -0\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": \"q\\\"\\\\\\u0001/é\"\n"
            "  },\n"
            "  \"a\": 2\n"
            "}");
  // Indentation may add whitespace but must not change the tree that is read back.
  EXPECT_EQ(ParseJson(WriteJson(v, JsonLayout::Indented)), v);
  EXPECT_EQ(WriteJson(JsonValue()), "null");
  EXPECT_EQ(WriteJson(JsonValue::MakeString(std::string("a\0b", 3))), R"("a\u0000b")");
}

TEST(JsonWriter, BuiltTreesWrite) {
  // MakeNumber takes the number as text, so 1e3 must appear in the output in that spelling.
  JsonValue v = JsonValue::MakeObject({{"k", JsonValue::MakeArray({JsonValue::MakeNumber("1e3"),
                                                                   JsonValue::MakeBoolean(false)})},
                                       {"s", JsonValue::MakeString("t")}});
  EXPECT_EQ(WriteJson(v), R"({"k":[1e3,false],"s":"t"})");
}

}  // namespace
}  // namespace TolvarExpress::Manifests
