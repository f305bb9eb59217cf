/*
 * Tests how Channel parses and checks names, and how ReleaseSeq orders its values. Accepted texts
 * must give the same Channel from TryParse and Parse; rejected ones must give an empty optional
 * from the first and an ArgumentException from the second. The ReleaseSeq test compares every pair
 * from one list of values.
 */
#include "engine/versioning/channel.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/versioning/release_seq.hpp"

namespace TolvarExpress::Versioning {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

TEST(ChannelTest, ParseNormalisesToKnownChannels) {
  struct Case {
    std::string text;
    Channel expected;
  };
  // The last row wraps the name in U+3000 and U+00A0, so a trim that knew only ASCII white space
  // would fail it.
  const std::vector<Case> cases = {
      {std::string(FirstChannelName), Channel::First},
      {Upper(FirstChannelName), Channel::First},
      {"  " + Upper(SecondChannelName) + "  ", Channel::Second},
      {"\t" + std::string(ThirdChannelName) + "\r\n", Channel::Third},
      {"\u3000" + std::string(SecondChannelName) + "\u00a0", Channel::Second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Channel::TryParse(c.text);
    // A missing result has to end the test here, because the lines below dereference it.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
    EXPECT_EQ(Channel::Parse(c.text), c.expected);
    EXPECT_EQ(parsed->ToString(), *c.expected.Name());
  }
  EXPECT_EQ(Channel::Second.Name(), std::string(SecondChannelName));
}

TEST(ChannelTest, ParseRejectsUnknownTexts) {
  // U+200B is not Unicode white space, so trimming leaves it in place and the name no longer
  // matches. The last text, "s table", shows that a space inside the name is not removed.
  const std::vector<std::string> cases = {
      "", "   ", "nightly", std::string(FirstChannelName) + "x", std::string(FirstChannelName) + "\u200b",
      std::string(FirstChannelName.substr(0, 1)) + " " + std::string(FirstChannelName.substr(1)),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = Channel::TryParse(text);
    EXPECT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.value_or(Channel()).Name().has_value());
    try {
      Channel::Parse(text);
      ADD_FAILURE() << "Parse accepted the text";
    } catch (const Core::ArgumentException& e) {
      // The text as given, not the normalised one.
      EXPECT_NE(e.Message().find("'" + text + "'"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(Channel::TryParse(static_cast<const char*>(nullptr)).has_value());
  EXPECT_EQ(Channel().ToString(), "");
}

TEST(ChannelTest, IsKnownComparesExactly) {
  EXPECT_TRUE(Channel::IsKnown(FirstChannelName));
  EXPECT_TRUE(Channel::IsKnown(SecondChannelName));
  EXPECT_TRUE(Channel::IsKnown(ThirdChannelName));
  EXPECT_FALSE(Channel::IsKnown(Upper(FirstChannelName)));
  EXPECT_FALSE(Channel::IsKnown(" " + std::string(FirstChannelName)));
  // A literal selects the const char* overload, so this covers a pointer that is not null but
  // points to an empty text.
  EXPECT_FALSE(Channel::IsKnown(""));
  EXPECT_FALSE(Channel::IsKnown(static_cast<const char*>(nullptr)));
  // The constructor checks nothing: an unknown name is simply not a known channel.
  Channel odd(std::string("Odd"));
  EXPECT_NE(odd, Channel::First);
  EXPECT_FALSE(Channel::IsKnown(*odd.Name()));
}

TEST(ReleaseSeqTest, ComparesByValue) {
  // The distance between the two int64 limits overflows, so these pairs would catch a comparison
  // done by subtraction.
  const std::vector<std::int64_t> values = {std::numeric_limits<std::int64_t>::min(), -1, 0, 4, 5, 6,
                                            std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t a : values) {
    for (std::int64_t b : values) {
      ReleaseSeq x(a), y(b);
      EXPECT_EQ(x.CompareTo(y), a < b ? -1 : (a > b ? 1 : 0));
      EXPECT_EQ(x.IsForwardFrom(y), x > y);
      // Forward means strictly greater: equal values are not forward from each other.
      EXPECT_EQ(x.IsForwardFrom(y), a > b);
      EXPECT_EQ(x < y, a < b);
      EXPECT_EQ(x <= y, a <= b);
      EXPECT_EQ(x >= y, a >= b);
      EXPECT_EQ(x == y, a == b);
    }
  }
  EXPECT_TRUE(ReleaseSeq(5).IsForwardFrom(ReleaseSeq(4)));
  EXPECT_FALSE(ReleaseSeq(5).IsForwardFrom(ReleaseSeq(5)));
  EXPECT_FALSE(ReleaseSeq(5).IsForwardFrom(ReleaseSeq(6)));
  EXPECT_EQ(ReleaseSeq().Value, 0);
  EXPECT_EQ(ReleaseSeq(std::numeric_limits<std::int64_t>::max()).ToString(), "9223372036854775807");
}

}  // namespace
}  // namespace TolvarExpress::Versioning
