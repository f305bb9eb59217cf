/*
 * Checks the path functions through tables of input and expected result, and through single calls
 * for roots and null. Accepted and rejected forms are run through both the raising function and
 * its yes/no twin, to hold the two together. Expected values for relative input are built from the
 * current folder at run time.
 */
#include "engine/fs/safe_path.hpp"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Fs {
namespace {

using Abstractions::UnsafePathException;

std::string Cwd() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer);
}

TEST(SafePath, AcceptedFormsAreNormalised) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Only a part that is exactly "." or ".." is refused, so "..x", "x.." and "..." pass. In "ab:c"
  // the colon is at index 2, while a drive form has it at index 1.
  const Case cases[] = {
      {"a/b", "a/b"},
      {"a\\b", "a/b"},
      {"  a\\b\\c.txt\t", "a/b/c.txt"},
      {"\u00a0a/b\u3000", "a/b"},  // Unicode white space is trimmed too
      {"..x/x..", "..x/x.."},
      {"...", "..."},
      {"a/   /b", "a/   /b"},  // whitespace inside a part is kept
      {"ab:c", "ab:c"},        // a colon anywhere but the second character
      {".hidden/file", ".hidden/file"},
      {"A/B", "A/B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SafePath::NormalizeRelative(c.input), c.expected);
    EXPECT_TRUE(SafePath::IsSafeRelative(c.input));
  }
}

TEST(SafePath, RejectedFormsCarryTheOriginalText) {
  // The explicit length 3 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "a" and be accepted.
  const std::string cases[] = {
      "",      "   ", "\u2003", "\t\n",   "/etc/passwd", "\\etc", " /a",     "C:",
      "C:\\x", "c:x", "a/b/",   "a//b",   "a\\\\b",      "./a",   "a/./b",   "a/.",
      ".",     "..",  "../a",   "a/../b", " a\\..\\b ",  "a/..",  "a/ /../", std::string("a\0b", 3),
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(SafePath::IsSafeRelative(input));
    try {
      SafePath::NormalizeRelative(input);
      ADD_FAILURE() << "accepted";
    } catch (const UnsafePathException& e) {
      // The message holds the text from before trimming and slash turning, so " a\..\b " keeps its
      // spaces and backslashes.
      EXPECT_EQ(e.Message(), "Unsafe relative path: '" + input + "'");
    }
  }
  // A null pointer takes the const char* overloads, which test it before a view is built from it.
  const char* none = nullptr;
  EXPECT_FALSE(SafePath::IsSafeRelative(none));
  try {
    SafePath::NormalizeRelative(none);
    ADD_FAILURE() << "accepted";
  } catch (const UnsafePathException& e) {
    EXPECT_EQ(std::string(e.what()), "Unsafe relative path: '(none)'");
  }
}

TEST(SafePath, ResolveUnderConfinesToTheRoot) {
  EXPECT_EQ(SafePath::ResolveUnder("/opt/app", "bin\\tool"), "/opt/app/bin/tool");
  EXPECT_EQ(SafePath::ResolveUnder("/opt/app/", "bin/tool"), "/opt/app/bin/tool");
  EXPECT_EQ(SafePath::ResolveUnder("/opt/./x/../app", " bin/tool "), "/opt/app/bin/tool");
  EXPECT_EQ(SafePath::ResolveUnder("/", "etc"), "/etc");
  EXPECT_EQ(SafePath::ResolveUnder("data/app", "x"), Cwd() + "/data/app/x");
  for (const char* relative : {"../x", "a/../../x", "/etc", "C:\\x", ""}) {
    SCOPED_TRACE(relative);
    try {
      SafePath::ResolveUnder("/opt/app", relative);
      ADD_FAILURE() << "accepted";
    } catch (const UnsafePathException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsafe relative path: '") + relative + "'");
    }
  }
  // The relative part "x" passes first, so this error comes from the empty root.
  EXPECT_THROW(SafePath::ResolveUnder("", "x"), Core::ArgumentException);
}

TEST(SafePath, FullPathIsLexicallyNormalised) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The trailing slash follows the last character of the input: "/a/b/.." ends in a dot and gives
  // "/a", while "/a/b/../" gives "/a/".
  const Case cases[] = {
      {"/a/./b//c/../d", "/a/b/d"}, {"/a/b/", "/a/b/"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},          {"/..", "/"},       {"/", "/"},
      {"x/y", Cwd() + "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFullPath(c.input), c.expected) << c.input;
  EXPECT_THROW(GetFullPath(""), Core::ArgumentException);
  EXPECT_THROW(GetFullPath(std::string("/a\0b", 4)), Core::ArgumentException);
}

}  // namespace
}  // namespace TolvarExpress::Fs
