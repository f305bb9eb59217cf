/*
 * Pins the exact message texts of the exception family, the fields and inner errors its members
 * carry, and how ContentProgress computes a fraction and compares. A change to a shared text piece
 * has to be matched here.
 */
#include "engine/abstractions/tolvar_exception.hpp"

#include <string>

#include <gtest/gtest.h>

#include "engine/abstractions/content_progress.hpp"

namespace TolvarExpress::Abstractions {
namespace {

TEST(TolvarException, FamilyDerivesFromThePlatformBaseAndKeepsInnerError) {
  auto inner = std::make_exception_ptr(Core::IOException("socket closed"));
  ContentNotFoundException e("chunks/ab/abcd", inner);
  const TolvarException& as_engine = e;
  const Core::Exception& as_platform = e;
  // Two exception_ptr values are equal only when they refer to the same exception object, so this
  // shows the inner error was passed on, not replaced.
  EXPECT_EQ(as_engine.InnerException(), inner);
  EXPECT_EQ(std::string(as_platform.what()), "Content not found: 'chunks/ab/abcd'");
  EXPECT_EQ(e.Key(), "chunks/ab/abcd");
  EXPECT_EQ(TolvarException("refused").InnerException(), nullptr);
}

// Three different values make swapped constructor arguments show up. The fixed pieces are 17, 11
// and 9 characters long, 37 together.
TEST(TolvarException, HashMismatchCarriesKeyExpectedActualInOrder) {
  HashMismatchException e("pkg/1.0.0/manifest.json", "aa11", "bb22");
  EXPECT_EQ(e.Key(), "pkg/1.0.0/manifest.json");
  EXPECT_EQ(e.Expected(), "aa11");
  EXPECT_EQ(e.Actual(), "bb22");
  const std::string message = e.what();
  EXPECT_EQ(message, "Hash mismatch on pkg/1.0.0/manifest.json: expected aa11, actual bb22");
  // The fixed pieces take 37 characters of the message.
  EXPECT_EQ(message.size() - e.Key().size() - e.Expected().size() - e.Actual().size(), 37u);
  EXPECT_EQ(e.InnerException(), nullptr);
}

TEST(TolvarException, UnsafePathAndContentNotFoundShareTheClosingText) {
  const std::string unsafe = UnsafePathException("../etc/passwd").what();
  const std::string missing = ContentNotFoundException("k").what();
  EXPECT_EQ(unsafe, "Unsafe relative path: '../etc/passwd'");
  EXPECT_TRUE(unsafe.ends_with(NotFoundSuffix));
  EXPECT_TRUE(missing.ends_with(NotFoundSuffix));
  EXPECT_EQ(std::string(SignatureVerificationException("no trusted key").what()),
            "Signature verification failed: no trusted key");
}

// 50 of 200 is 0.25, which a double holds exactly, so plain equality works. A total of zero or
// none gives no fraction.
TEST(ContentProgress, FractionOnlyForAPositiveTotal) {
  EXPECT_EQ((ContentProgress{50, 200}.Fraction()), 0.25);
  EXPECT_FALSE((ContentProgress{50, 0}.Fraction()).has_value());
  EXPECT_FALSE((ContentProgress{50, std::nullopt}.Fraction()).has_value());
  EXPECT_EQ((ContentProgress{1, 2}), (ContentProgress{1, 2}));
  // An unknown total differs from a known one even when the first values match.
  EXPECT_NE((ContentProgress{1, 2}), (ContentProgress{1, std::nullopt}));
}

}  // namespace
}  // namespace TolvarExpress::Abstractions
