/*
 * Exercises SHA-256 hashing through one-shot, incremental, file and stream calls, comparing each
 * with fixed digests or with the one-shot result on the same bytes. Sizes around the read buffer
 * and uneven update pieces aim at the seams where a byte could be lost or hashed twice. Further
 * tests cover the errors for missing, unreadable, cancelled and too short inputs, the state a
 * caller's stream is left in, descriptor cleanup and hex comparison. Files live in a temporary
 * folder of each test, so tests share no state.
 */
#include "engine/crypto/sha256_hasher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Crypto {
namespace {

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  // The bytes run 7, 38, 69 and on, and repeat only after 251 of them, so chunks that are swapped,
  // dropped or read twice are likely to change the digest, which a constant fill would hide.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + 7) % 251);
  return data;
}

TEST(Sha256Hasher, Fips180Vectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Sha256Hasher::HashHex(c.input), c.digest);
    IncrementalSha256 incremental;  // fed in uneven pieces
    // 4093 is no multiple of SHA-256's 64-byte block, so updates end in the middle of a block. The
    // million-byte input takes 245 updates, the last of 1308 bytes; the empty input takes none, so
    // FinishHex is also checked on a hasher that was never fed.
    for (std::size_t at = 0; at < c.input.size(); at += 4093)
      incremental.Update(c.input.data() + at, std::min<std::size_t>(4093, c.input.size() - at));
    EXPECT_EQ(incremental.FinishHex(), c.digest);
    EXPECT_EQ(incremental.FinishHex(), Sha256Hasher::HashHex(""));  // starts over after finishing
  }
}

TEST(Sha256Hasher, FilesAndStreamsAroundTheBufferSize) {
  struct Case {
    std::size_t size;
    const char* digest;
  };
  // The two longer digests depend on both Pattern and BufferSize; changing either means computing
  // them again. One size ends exactly on a buffer boundary, the other leaves a single byte for a
  // further read.
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Sha256Hasher::BufferSize, "1c59b8670027384143781a8a8bff2f3b44bd8818d0f53b13b064c2375a1afe38"},
      {Sha256Hasher::BufferSize + 1, "455ced47859eda55f31afb1ed6e145648da8b8a50cc2fa1059abc4e356838615"},
  };
  TolvarTest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data = Pattern(c.size);
    auto path = dir / ("f" + std::to_string(c.size));
    TolvarTest::WriteFileText(path, data);
    EXPECT_EQ(Sha256Hasher::HashFile(path), c.digest);
    EXPECT_EQ(Sha256Hasher::HashHex(data), c.digest);

    std::istringstream stream(data);
    EXPECT_EQ(Sha256Hasher::HashStream(stream), c.digest);
    // tellg returns -1 on a stream that has failed or still carries eofbit, so this equality
    // checks the state flags as well as the position.
    EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(c.size));  // left at its end, still usable
  }
}

TEST(Sha256Hasher, StreamHashStartsAtTheCurrentPositionAndKeepsTheCallersMask) {
  std::istringstream stream("xxabc");
  stream.seekg(2);
  // Set after the seek. A read that runs into the end sets failbit, which would throw under this
  // mask, so the hash has to get past the end without raising the caller's exceptions.
  stream.exceptions(std::ios::failbit | std::ios::badbit);
  EXPECT_EQ(Sha256Hasher::HashStream(stream), Sha256Hasher::HashHex("abc"));
  EXPECT_EQ(stream.exceptions(), std::ios::failbit | std::ios::badbit);

  // With its default mask an istream turns an exception from its buffer into badbit. A hash that
  // only looked for the end of input would then return the digest of the bytes read so far.
  struct FailingBuffer : std::streambuf {
    int_type underflow() override { throw std::runtime_error("device gone"); }
  } failing;
  std::istream broken(&failing);
  EXPECT_THROW(Sha256Hasher::HashStream(broken), Core::IOException);
}

TEST(Sha256Hasher, FileErrorsAndCancellation) {
  TolvarTest::TempDir dir;
  EXPECT_THROW(Sha256Hasher::HashFile(dir / "missing"), Core::FileNotFoundException);
  EXPECT_THROW(Sha256Hasher::HashFile(dir.Path()), Core::IOException);  // a folder cannot be read

  auto path = dir / "data";
  TolvarTest::WriteFileText(path, Pattern(3 * Sha256Hasher::BufferSize));
  std::stop_source stop;
  // Stopping before the calls makes the outcome independent of timing. The three-byte stream shows
  // that input far smaller than a buffer is cancelled too.
  stop.request_stop();
  EXPECT_THROW(Sha256Hasher::HashFile(path, stop.get_token()), Core::OperationCanceledException);
  std::istringstream stream("abc");
  EXPECT_THROW(Sha256Hasher::HashStream(stream, stop.get_token()), Core::OperationCanceledException);
}

TEST(Sha256Hasher, FilePrefixContinuesLikeTheWholeData) {
  // A prefix longer than one read buffer, fed from the file, then the rest
  // from memory: the digest equals the one of the whole data.
  TolvarTest::TempDir dir;
  const std::string data = Pattern(Sha256Hasher::BufferSize + 1000);
  const std::size_t prefix = Sha256Hasher::BufferSize + 17;
  auto path = dir / "data";
  TolvarTest::WriteFileText(path, data);
  IncrementalSha256 hasher;
  hasher.UpdateFromFile(path, prefix);
  // Continues at the first byte after the prefix, so the last 983 of the 1000 extra bytes come
  // from memory; an overlap or a gap would change the digest.
  hasher.Update(data.data() + prefix, data.size() - prefix);
  EXPECT_EQ(hasher.FinishHex(), Sha256Hasher::HashHex(data));

  // A file shorter than the prefix asked for is an I/O error, not a short hash.
  EXPECT_THROW(hasher.UpdateFromFile(path, data.size() + 1), Core::IOException);
}

TEST(Sha256Hasher, HashFileLeavesNoDescriptorOpen) {
  TolvarTest::TempDir dir;
  auto path = dir / "data";
  TolvarTest::WriteFileText(path, "abc");
  // open returns the lowest free descriptor number. A descriptor leaked by HashFile would occupy
  // this number, and the second open would get a higher one.
  int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(before);
  for (int i = 0; i < 3; ++i) Sha256Hasher::HashFile(path);
  // The failing path must not leak either. EXPECT_THROW also accepts derived types, which is why
  // this passes although the same call is expected to raise FileNotFoundException above.
  EXPECT_THROW(Sha256Hasher::HashFile(dir / "missing"), Core::IOException);
  int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(after);
  EXPECT_EQ(before, after);
}

TEST(Sha256Hasher, HashesEqualDecodesHexAndComparesBytes) {
  const std::string digest = Sha256Hasher::HashHex("abc");
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string other = digest;
  // Swaps the last digit for another valid one (...15ad becomes ...15a0), so the false result
  // comes from comparing bytes and not from a format error.
  other.back() = other.back() == '0' ? '1' : '0';

  EXPECT_TRUE(Sha256Hasher::HashesEqual(digest, digest));
  EXPECT_TRUE(Sha256Hasher::HashesEqual(digest, upper));
  EXPECT_FALSE(Sha256Hasher::HashesEqual(digest, other));
  // 62 digits still decode to 31 whole bytes, so a shorter digest is merely unequal. The 63 digits
  // used below are an odd count and raise FormatException instead.
  EXPECT_FALSE(Sha256Hasher::HashesEqual(digest, digest.substr(0, 62)));
  EXPECT_TRUE(Sha256Hasher::HashesEqual("", ""));

  EXPECT_THROW(Sha256Hasher::HashesEqual(digest, "g" + digest.substr(1)), Core::FormatException);
  EXPECT_THROW(Sha256Hasher::HashesEqual(digest.substr(1), digest), Core::FormatException);
}

}  // namespace
}  // namespace TolvarExpress::Crypto
