#include "engine/content/background_hasher.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "test-support/content_host.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Content {
namespace {

std::string Sha(std::string_view bytes) { return Crypto::Sha256Hasher::HashHex(bytes); }

// Feeds data in blocks of the given sizes (cycled), each written into an
// acquired block and submitted; a block is reused only after the hasher gave
// it back, so a digest equal to the one-shot hash shows no block was
// overwritten while queued.
std::string HashInBlocks(BackgroundHasher& hasher, std::string_view data, const std::vector<std::size_t>& sizes) {
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < data.size(); ++i) {
    const auto block = hasher.Acquire();
    const std::size_t n = std::min({sizes[i % sizes.size()], block.size(), data.size() - offset});
    std::memcpy(block.data(), data.data() + offset, n);
    hasher.Submit(n);
    offset += n;
  }
  return hasher.FinishHex();
}

TEST(BackgroundHasherTest, DigestEqualsTheOneShotHashForAnyBlockSizes) {
  const std::string data = TolvarTest::PatternBytes(3 * TransferBuffer::Size * BackgroundHasher::Depth + 123);
  const std::vector<std::vector<std::size_t>> tables = {
      {TransferBuffer::Size}, {1}, {7, 16384, TransferBuffer::Size, 1000}, {TransferBuffer::Size - 1}};
  for (const auto& sizes : tables) {
    SCOPED_TRACE(sizes.front());
    BackgroundHasher hasher;
    EXPECT_EQ(HashInBlocks(hasher, data, sizes), Sha(data));
  }
  BackgroundHasher nothing;
  EXPECT_EQ(nothing.FinishHex(), Sha(""));
}

TEST(BackgroundHasherTest, FilePrefixThenBlocksAndAnUnsubmittedLastBlock) {
  TolvarTest::TempDir dir;
  const std::string data = TolvarTest::PatternBytes(500'000, 3);
  TolvarTest::WriteFileText(dir / "part", data.substr(0, 200'000) + "bytes past the prefix");
  BackgroundHasher hasher;
  hasher.UpdateFromFile(dir / "part", 200'000, {});
  const auto rest = std::string_view(data).substr(200'000);
  std::size_t offset = 0;
  while (offset < rest.size()) {
    const auto block = hasher.Acquire();
    const std::size_t n = std::min(block.size(), rest.size() - offset);
    std::memcpy(block.data(), rest.data() + offset, n);
    hasher.Submit(n);
    offset += n;
  }
  hasher.Acquire();  // acquired for a read that found the end: never submitted
  EXPECT_EQ(hasher.FinishHex(), Sha(data));
}

TEST(BackgroundHasherTest, DestroyedWithBlocksQueuedDoesNotHang) {
  for (int i = 0; i < 50; ++i) {
    BackgroundHasher hasher;
    for (std::size_t b = 0; b < BackgroundHasher::Depth; ++b) {
      hasher.Acquire();
      hasher.Submit(TransferBuffer::Size);
    }
  }
}

}  // namespace
}  // namespace TolvarExpress::Content
