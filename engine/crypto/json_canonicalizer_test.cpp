/*
 * Pins the exact bytes of the canonical form and the errors for documents that have none. Most
 * cases start from JSON text and go through the signing path, which drops a root member; others
 * call Canonicalize on values parsed or built in memory. Expected output is compared byte for
 * byte, so a change in escaping, member order or number text fails here.
 */
#include "engine/crypto/json_canonicalizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Crypto {
namespace {

using Manifests::JsonMember;
using Manifests::JsonValue;

// The length is passed along, so a zero byte would not cut the text short.
std::string AsText(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// When the root has no member named drop, the result is the plain canonical form.
std::string Canonical(std::string_view json, std::string_view drop = "signature") {
  return AsText(JsonCanonicalizer::CanonicalizeForSigning(json, drop));
}

// The signed bytes of every manifest depend on this output: it may never change.
TEST(JsonCanonicalizerTest, GoldenBytes) {
  const std::string fixture = R"({
    "zeta": { "b": [3, { "y": 1, "x": [ {"d": 0, "c": 0} ] }], "a": null },
    "alpha": false,
    "Alpha": true,
    "esc": "\u0041\/\b\f\n\r\t\u0000\u0001\u001f\u007f\"\\ \u00e9\u20AC\ud83d\ude00 é€😀",
    "nums": [1, 1.0, 1e0, 1E+2, -0, -0.0, 123456789012345678901234567890, 0.1e-5],
    "": "empty name",
    "\u00e9": 1,
    "a": [],
    "b": {},
    "t": [true, false, null, "", [[]]]
  })";
  // Names sort by bytes: the empty name first, A (0x41) before a (0x61), a before the longer
  // alpha, and é (0xC3 0xA9) after zeta. The esc part is an ordinary literal because it must hold
  // the raw byte 0x7F.
  const std::string expected =
      R"({"":"empty name","Alpha":true,"a":[],"alpha":false,"b":{},)"
      "\"esc\":\"A/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001F\x7f\\\"\\\\ \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 "
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\","
      R"("nums":[1,1.0,1e0,1E+2,-0,-0.0,123456789012345678901234567890,0.1e-5],)"
      R"("t":[true,false,null,"",[[]]],)"
      R"("zeta":{"a":null,"b":[3,{"x":[{"c":0,"d":0}],"y":1}]},)"
      "\"\xc3\xa9\":1}";
  EXPECT_EQ(Canonical(fixture), expected);
  // The fixture has no root member called signature, so both entry points must agree.
  EXPECT_EQ(AsText(JsonCanonicalizer::Canonicalize(Manifests::ParseJson(fixture))), expected);
}

TEST(JsonCanonicalizerTest, LayoutOrderAndEscapingOfTheSenderDoNotMatter) {
  const std::string a = R"({"b":{"y":"A/é","x":[1,2]},"a":"\n"})";
  const std::string b =
      "{ \"a\" : \"\\u000a\",\n\t\"b\" : { \"x\" : [ 1 , 2 ], \"y\" : \"\\u0041\\/\\u00E9\" } }";
  EXPECT_EQ(Canonical(a), Canonical(b));
  // Also fixes the form itself, since two equally wrong outputs would pass the comparison above.
  EXPECT_EQ(Canonical(a), R"({"a":"\n","b":{"x":[1,2],"y":"A/é"}})");
}

TEST(JsonCanonicalizerTest, OnlyTheRootMemberOfTheGivenNameIsDropped) {
  const std::string expected = R"({"a":1,"n":{"signature":2}})";
  EXPECT_EQ(Canonical(R"({"signature":{"sig":"x"},"a":1,"n":{"signature":2}})"), expected);
  // A member whose value is null is still present and must be removed.
  EXPECT_EQ(Canonical(R"({"a":1,"n":{"signature":2},"signature":null})"), expected);
  EXPECT_EQ(Canonical(R"({"a":1,"n":{"signature":2}})"), expected);
  // Exact, case-sensitive name.
  EXPECT_EQ(Canonical(R"({"Signature":1})"), R"({"Signature":1})");
  // A root that is not an object is used whole.
  EXPECT_EQ(Canonical(R"([{"signature":1,"b":2}])"), R"([{"b":2,"signature":1}])");
  // Here the dropped name is a string value, not a member name, so it stays.
  EXPECT_EQ(Canonical(R"( "signature" )"), R"("signature")");
  EXPECT_EQ(Canonical("-0.0"), "-0.0");
}

TEST(JsonCanonicalizerTest, ValuesBuiltInMemory) {
  EXPECT_EQ(AsText(JsonCanonicalizer::Canonicalize(JsonValue())), "null");
  // The length 2 keeps the leading NUL, which a plain C string would lose, and 0x1b shows that hex
  // digits come out in upper case.
  const JsonValue value = JsonValue::MakeObject({
      {"b", JsonValue::MakeNumber("2.50")},
      {"a",
       JsonValue::MakeArray({JsonValue::MakeString(std::string("\0\x1b", 2)), JsonValue::MakeBoolean(true)})},
  });
  EXPECT_EQ(AsText(JsonCanonicalizer::Canonicalize(value)), R"({"a":["\u0000\u001B",true],"b":2.50})");

  // 0xC3 starts a two-byte sequence that is never completed, and 0xFF occurs in no UTF-8 text. One
  // is tried as a value and the other as a name, because the writer has a separate method for
  // each.
  EXPECT_THROW(JsonCanonicalizer::Canonicalize(JsonValue::MakeString("\xc3")), Core::JsonException);
  EXPECT_THROW(JsonCanonicalizer::Canonicalize(JsonValue::MakeObject({{"\xff", JsonValue()}})),
               Core::JsonException);

  JsonValue deep;
  // Wraps a null in exactly MaxJsonDepth arrays, the deepest nesting allowed. If the limit were 3,
  // [[[null]]] would pass and [[[[null]]]] would throw.
  for (int i = 0; i < Manifests::MaxJsonDepth; ++i) deep = JsonValue::MakeArray({deep});
  EXPECT_NO_THROW(JsonCanonicalizer::Canonicalize(deep));
  EXPECT_THROW(JsonCanonicalizer::Canonicalize(JsonValue::MakeArray({deep})), Core::JsonException);
}

// Readers keep the last of duplicate members; a canonical form over any other
// choice would let a signature cover a value nobody reads.
TEST(JsonCanonicalizerTest, DuplicateMemberNamesAtAnyDepthHaveNoCanonicalForm) {
  const std::vector<std::string> documents = {
      R"({"a":1,"a":1})",
      R"({"a":1,"b":2,"a":3})",
      R"({"x":{"k":1,"k":2}})",
      R"({"x":[1,{"y":[{"k":1,"j":0,"k":1}]}]})",
      R"([{"k":1,"k":2}])",
      R"({"signature":{"sig":"x"},"a":1,"signature":{"sig":"y"}})",
      R"({"a":1,"n":{"signature":1,"signature":2}})",
      R"({"\u0041":1,"A":2})",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    EXPECT_THROW(JsonCanonicalizer::CanonicalizeForSigning(document, "signature"), Core::JsonException);
    // An empty result, not an exception, also shows that parsing accepts these documents and the
    // refusal comes later.
    EXPECT_FALSE(JsonCanonicalizer::TryCanonicalizeForSigning(document, "signature").has_value());
    EXPECT_THROW(JsonCanonicalizer::Canonicalize(Manifests::ParseJson(document)), Core::JsonException);
  }
  // Names that differ only in case are not duplicates.
  EXPECT_EQ(AsText(*JsonCanonicalizer::TryCanonicalizeForSigning(R"({"a":1,"A":1})", "signature")),
            R"({"A":1,"a":1})");
}

TEST(JsonCanonicalizerTest, RejectsNullAndMalformedText) {
  for (const char* text : {"null", " null "}) {
    SCOPED_TRACE(text);
    // A try block is used because the message is inspected too; it is searched, not compared,
    // since the parameter name follows it.
    try {
      JsonCanonicalizer::CanonicalizeForSigning(text, "signature");
      ADD_FAILURE() << "no error";
    } catch (const Core::ArgumentException& e) {
      EXPECT_NE(std::string(e.what()).find(NullJsonMessage), std::string::npos);
    }
    EXPECT_THROW(JsonCanonicalizer::TryCanonicalizeForSigning(text, "signature"), Core::ArgumentException);
  }
  // Includes a trailing comma, a comment and single quotes, which some lenient parsers would take.
  for (const char* text : {"", "{", R"({"a":1,})", R"({"a":1} x)", "[1]/*c*/", "{'a':1}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JsonCanonicalizer::CanonicalizeForSigning(text, "signature"), Core::JsonException);
    // The Try form is lenient about duplicates only.
    EXPECT_THROW(JsonCanonicalizer::TryCanonicalizeForSigning(text, "signature"), Core::JsonException);
  }
}

}  // namespace
}  // namespace TolvarExpress::Crypto
