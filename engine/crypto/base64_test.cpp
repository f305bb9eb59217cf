#include "engine/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Crypto {
namespace {

using Bytes = std::vector<std::byte>;

Bytes Text(std::string_view text) {
  Bytes out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

// RFC 4648 section 10, plus bytes that use the last two alphabet letters.
TEST(Base64Test, EncodesAndDecodesTheRfcVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64::Encode(Text(plain)), encoded);
    EXPECT_EQ(Base64::Decode(encoded), Text(plain));
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByteValue) {
  Bytes bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Base64::Decode(Base64::Encode(bytes)), bytes) << "length " << i;
    bytes.push_back(static_cast<std::byte>(i * 37 + 11));
  }
}

TEST(Base64Test, RejectsEverythingButTheCanonicalPaddedForm) {
  const std::vector<std::string> rejected = {
      "Zg",                     // padding left out
      "Zg=",                    // padding cut short
      "Zm8",                    // padding left out
      "Zg===",                  // too much padding
      "Zm9vYg",                 // unpadded tail
      "Z===",                   // a quantum with one character
      "====",                   // padding alone
      "Zg==Zm8=",               // padding in the middle
      "Zm=v",                   // '=' inside a quantum
      "Zh==",                   // non-zero bits under the padding
      "Zm9=",                   // non-zero bits under the padding
      "Zm9v\n",                 // line break
      " Zm9v",                  // leading space
      "Zm 9v",                  // inner space
      "Zm9v Yg==",              // space between quanta
      "Zm-_",                   // URL-safe alphabet
      "Zm9v\xc3\xa9",           // non-ASCII
      std::string("Zm\0v", 4),  // NUL byte
  };
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Base64::TryDecode(text).has_value());
    EXPECT_THROW(Base64::Decode(text), Core::FormatException);
  }
}

}  // namespace
}  // namespace TolvarExpress::Crypto
