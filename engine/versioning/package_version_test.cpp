/*
 * Exercises parsing, ordering, equality and hashing of PackageVersion through its public
 * interface. In the parsing tables a text goes through both TryParse and Parse, so the two entry
 * points must agree; the precedence table compares each entry with every entry. Later tests call
 * the constructor directly, which skips validation and so reaches values that no text can give.
 * The tests share no state, and SCOPED_TRACE adds the current row to a failure message.
 */
#include "engine/versioning/package_version.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Versioning {
namespace {

using Ids = std::vector<std::string>;

// Rows are brace-initialised by position, so the member order must match the tables. raw differs
// from text only where the text has surrounding white space.
struct ValidCase {
  std::string text;
  int major, minor, patch;
  Ids pre_release;
  std::string build;
  std::string raw;
};

TEST(PackageVersionTest, ParsesValidTexts) {
  const std::vector<ValidCase> cases = {
      {"1.2.3", 1, 2, 3, {}, "", "1.2.3"},
      {"  1.2.3 ", 1, 2, 3, {}, "", "1.2.3"},
      {"\t1.2.3\n", 1, 2, 3, {}, "", "1.2.3"},
      {"\u00a0\u30001.2.3\u2029", 1, 2, 3, {}, "", "1.2.3"},
      {"1.2.3-rc.1+build.5", 1, 2, 3, {"rc", "1"}, "build.5", "1.2.3-rc.1+build.5"},
      {"1.2.3+build-7", 1, 2, 3, {}, "build-7", "1.2.3+build-7"},
      {"1.2.3-alpha-beta", 1, 2, 3, {"alpha-beta"}, "", "1.2.3-alpha-beta"},
      {"0.0.0", 0, 0, 0, {}, "", "0.0.0"},
      {"2147483647.0.0", 2147483647, 0, 0, {}, "", "2147483647.0.0"},
      {"1.2.3-0", 1, 2, 3, {"0"}, "", "1.2.3-0"},
      {"1.2.3-0a", 1, 2, 3, {"0a"}, "", "1.2.3-0a"},
      {"1.2.3+01", 1, 2, 3, {}, "01", "1.2.3+01"},
      {"1.2.3-x.7.z.92", 1, 2, 3, {"x", "7", "z", "92"}, "", "1.2.3-x.7.z.92"},
      {"1.2.3-Beta", 1, 2, 3, {"Beta"}, "", "1.2.3-Beta"},
      {"1.2.3--", 1, 2, 3, {"-"}, "", "1.2.3--"},
      {"1.2.3-a+b-c.d", 1, 2, 3, {"a"}, "b-c.d", "1.2.3-a+b-c.d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = PackageVersion::TryParse(c.text);
    // ASSERT rather than EXPECT: the lines below dereference v, which must not happen on an empty
    // optional.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Major(), c.major);
    EXPECT_EQ(v->Minor(), c.minor);
    EXPECT_EQ(v->Patch(), c.patch);
    EXPECT_EQ(v->PreRelease(), c.pre_release);
    EXPECT_EQ(v->Build(), c.build);
    EXPECT_EQ(v->Raw(), c.raw);
    EXPECT_EQ(v->ToString(), c.raw);
    EXPECT_EQ(v->IsPreRelease(), !c.pre_release.empty());
    EXPECT_EQ(PackageVersion::Parse(c.text).Raw(), c.raw);
  }
}

TEST(PackageVersionTest, RejectsInvalidTexts) {
  // The last entry is built with an explicit length of 6. As a plain literal it would end at the
  // NUL and become the valid text 1.2.3.
  const std::vector<std::string> cases = {
      "1.2", "1.2.3.4", "1..2.3", "1.2.", "v1.2.3", "+1.2.3", "-1.2.3", "1.2.-3", "1. 2.3", "01.2.3",
      "1.02.3", "1.2.03", "2147483648.0.0", "99999999999999999999.0.0", "1.2.3-", "1.2.3+", "1.2.3-a..b",
      "1.2.3+a..b", "1.2.3-01", "1.2.3+a+b", "1.2.3-a_b", "1.2.3-\u00e9", "\uff11.2.3",  // full-width digit one
      "", "   ", "\t\n", "1.2.3 -a", "1.2.3-a.", "1.2.3+.a", "1.2.x", "1,2,3", " 1 .2.3", "1.2.3\u200b",
      std::string("1.2.3\0", 6),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PackageVersion::TryParse(text).has_value());
    try {
      PackageVersion::Parse(text);
      ADD_FAILURE() << "Parse accepted the text";
    } catch (const Core::FormatException& e) {
      // The message must hold the text exactly as given, untrimmed and in quotes; for the empty
      // text that means a bare ''.
      EXPECT_NE(e.Message().find("'" + text + "'"), std::string::npos) << e.what();
    }
  }
  // The cast selects the const char* overload, the one that defines a null pointer as no version.
  EXPECT_FALSE(PackageVersion::TryParse(static_cast<const char*>(nullptr)).has_value());
}

TEST(PackageVersionTest, PrecedenceFollowsSemanticVersioning) {
  // Each lower than the next (the ordering examples of Semantic Versioning,
  // plus text-ordered and out-of-range identifiers).
  const std::vector<std::string> ascending = {
      "1.0.0-5",
      "1.0.0-99999999999999999999",  // beyond 64 bits: compared as text, above numbers
      "1.0.0-Beta",                  // ASCII: upper case before lower case
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "1.10.0",
      "2.0.0",
      "2147483647.0.0",
  };
  // Compares all 256 ordered pairs of the 16 entries, so each relation is seen from both sides and
  // each entry also meets itself.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
      auto a = PackageVersion::Parse(ascending[i]);
      auto b = PackageVersion::Parse(ascending[j]);
      // Derived from the table positions alone: beta.2 at index 7 against beta.11 at index 8 gives
      // -1, which text order would reverse. The check is for exactly -1, 0 or 1, stricter than the
      // sign that CompareTo documents.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(a.CompareTo(b), expected);
      EXPECT_EQ(a < b, i < j);
      EXPECT_EQ(a > b, i > j);
      EXPECT_EQ(a <= b, i <= j);
      EXPECT_EQ(a >= b, i >= j);
      EXPECT_EQ(a == b, i == j);
      EXPECT_EQ(a != b, i != j);
    }
  }
}

TEST(PackageVersionTest, BuildMetadataTakesNoPartInEqualityOrHashing) {
  auto a = PackageVersion::Parse("1.0.0+a");
  auto b = PackageVersion::Parse("1.0.0+b");
  EXPECT_EQ(a.CompareTo(b), 0);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b || b < a);
  EXPECT_EQ(std::hash<PackageVersion>{}(a), std::hash<PackageVersion>{}(b));
  EXPECT_NE(a.ToString(), b.ToString());

  // Four insertions leave two elements: the first two differ only in build metadata, and so do the
  // last two. This needs hash and equality to agree.
  std::unordered_set<PackageVersion> set = {a, b, PackageVersion::Parse("1.0.0-rc.1+x"),
                                            PackageVersion::Parse("1.0.0-rc.1+y")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(PackageVersionTest, DirectlyBuiltVersionsCompareAndHashByTheSameRules) {
  // Numeric identifiers are equal by value, so their hashes must be too.
  PackageVersion leading_zero(1, 0, 0, {"01"}, "", "odd");
  // Parsing rejects 1.0.0-01, so only the constructor can produce the pair 01 and 1, two texts
  // with the same numeric value.
  PackageVersion plain(1, 0, 0, {"1"}, "", "1.0.0-1");
  EXPECT_TRUE(leading_zero == plain);
  EXPECT_EQ(leading_zero.Hash(), plain.Hash());

  // Negative numbers are also reachable only through the constructor, and they order as plain
  // integers.
  PackageVersion negative(-1, 0, 0, {}, "", "");
  EXPECT_LT(negative, PackageVersion::Parse("0.0.0"));
  EXPECT_EQ(PackageVersion::ComparePreReleaseIdentifier("a", "ab"), -1);
  // The first value is the largest signed 64-bit integer and counts as a number. The second is one
  // more, no longer fits, and so ranks above as text.
  EXPECT_EQ(PackageVersion::ComparePreReleaseIdentifier("9223372036854775807", "9223372036854775808"), -1);
  // By value 10 is above 9; byte order would put it below, because '1' precedes '9'.
  EXPECT_EQ(PackageVersion::ComparePreReleaseIdentifier("10", "9"), 1);
}

TEST(PackageVersionTest, NoVersionRanksBelowEveryVersion) {
  // Even zeros with the numeric pre-release identifier 0 must still rank above no version.
  auto v = PackageVersion::Parse("0.0.0-0");
  std::optional<PackageVersion> none;
  EXPECT_EQ(v.CompareTo(none), 1);
  EXPECT_TRUE(std::optional<PackageVersion>() == none);
  EXPECT_FALSE(std::optional<PackageVersion>(v) == none);
  EXPECT_TRUE(std::optional<PackageVersion>(v) > none);
  EXPECT_FALSE(std::optional<PackageVersion>(v) < none);
  EXPECT_TRUE(std::optional<PackageVersion>(v) >= none);
}

}  // namespace
}  // namespace TolvarExpress::Versioning
