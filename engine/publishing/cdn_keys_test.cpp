/*
 * Pins the exact text of the keys, since a changed one would no longer lead to objects already
 * stored, and checks the limits of chunk keys.
 */
#include "engine/publishing/cdn_keys.hpp"

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Publishing {
namespace {

TEST(CdnKeys, FormsEveryKeyByPlainConcatenation) {
  // 64 characters, the length of a SHA-256 digest in hex.
  const std::string hash = "ab" + std::string(62, 'c');
  struct Case {
    std::string key;
    std::string expected;
  };
  // The hash "ab" is the shortest one accepted, so its group and its file name are the same.
  const Case cases[] = {
      {CdnKeys::Release("stable"), "stable/release.json"},
      {CdnKeys::BootstrapperManifest("beta"), "beta/bootstrapper.json"},
      {CdnKeys::PackageManifest("core lib", "1.2.3+b/x"),
       "core lib/1.2.3+b/x/manifest.json"},  // nothing escaped
      {CdnKeys::Chunk(hash), "chunks/ab/" + hash},
      {CdnKeys::Chunk("ab"), "chunks/ab/ab"},
      {CdnKeys::Bootstrapper("2.0.0"), "bootstrapper/2.0.0/bootstrapper"},
      {CdnKeys::BootstrapperMac("2.0.0"), "bootstrapper/2.0.0/bootstrapper-mac.zip"},
      {CdnKeys::MacApp("5.1.0"), "app/mac/5.1.0/app.zip"},
      {std::string(CdnKeys::ConfigManifestKey), "config.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
}

TEST(CdnKeys, ChunkNeedsTwoCharacters) {
  EXPECT_THROW(CdnKeys::Chunk("a"), Core::ArgumentOutOfRangeException);
  EXPECT_THROW(CdnKeys::Chunk(""), Core::ArgumentOutOfRangeException);
}

TEST(CdnKeys, IsChunkMatchesThePrefixExactly) {
  EXPECT_TRUE(CdnKeys::IsChunk(CdnKeys::Chunk("abcd")));
  // The bare prefix counts as a chunk key: only the start is compared, not whether a hash follows.
  EXPECT_TRUE(CdnKeys::IsChunk("chunks/"));
  EXPECT_FALSE(CdnKeys::IsChunk("Chunks/ab/abcd"));
  // Without the closing slash the key is shorter than the prefix.
  EXPECT_FALSE(CdnKeys::IsChunk("chunks"));
  EXPECT_FALSE(CdnKeys::IsChunk(CdnKeys::Release("stable")));
}

}  // namespace
}  // namespace TolvarExpress::Publishing
