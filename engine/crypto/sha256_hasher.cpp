/*
 * Computes SHA-256 over memory, files and streams with OpenSSL, and compares digests written as
 * hex. Files and streams are fed to IncrementalSha256 in blocks, while in-memory data takes a
 * one-shot call; both paths share one fetched algorithm and one hex writer. The constructor and
 * Finish both end by initialising the context, so an update needs no separate start call.
 */
#include "engine/crypto/sha256_hasher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"

namespace TolvarExpress::Crypto {
namespace {

// Fetched once: implicit fetching on every init costs a provider lookup.
const EVP_MD* Sha256Md() {
  // The static is initialised once, even with several threads calling. A failed fetch is kept as
  // well, so later calls throw again without another try.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw Core::InvalidOperationException("SHA-256 is not available from OpenSSL");
  return md;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair of characters gives one byte, so "fF" becomes 15 * 16 + 15 = 255. An empty text gives
// an empty vector.
std::vector<unsigned char> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) throw Core::FormatException("A hex text must have an even number of characters.");
  std::vector<unsigned char> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    // Both digits must be checked before they are combined: in "0g" the -1 for 'g' would otherwise
    // turn into the byte 255.
    if (high < 0 || low < 0) throw Core::FormatException("A hex text may hold only the digits 0-9 and a-f.");
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return out;
}

}  // namespace

IncrementalSha256::IncrementalSha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  // The destructor does not run for an object whose constructor throws, so the context has to be
  // freed here.
  try {
    Restart();
  } catch (...) {
    EVP_MD_CTX_free(ctx_);
    throw;
  }
}

IncrementalSha256::~IncrementalSha256() { EVP_MD_CTX_free(ctx_); }

void IncrementalSha256::Restart() {
  if (EVP_DigestInit_ex2(ctx_, Sha256Md(), nullptr) != 1)
    throw Core::InvalidOperationException("SHA-256 initialisation failed");
}

void IncrementalSha256::Update(std::span<const std::byte> data) { Update(data.data(), data.size()); }

void IncrementalSha256::Update(const void* data, std::size_t size) {
  // An empty span may have a null data pointer; returning early keeps it away from OpenSSL.
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_, data, size) != 1) throw Core::InvalidOperationException("SHA-256 update failed");
}

std::array<std::byte, IncrementalSha256::DigestSize> IncrementalSha256::Finish() {
  std::array<std::byte, DigestSize> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != DigestSize)
    throw Core::InvalidOperationException("SHA-256 finalisation failed");
  // A finalised context accepts no more data until it is initialised again. If that fails, the
  // exception replaces the digest.
  Restart();
  return digest;
}

std::string IncrementalSha256::FinishHex() {
  auto digest = Finish();
  return Sha256Hasher::ToHex(digest);
}

std::string Sha256Hasher::ToHex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // The high half comes first and leading zeros stay: 0x0a is written as "0a".
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

std::string Sha256Hasher::HashHex(std::span<const std::byte> data) {
  std::array<std::byte, IncrementalSha256::DigestSize> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 Sha256Md(), nullptr) != 1 ||
      length != digest.size())
    throw Core::InvalidOperationException("SHA-256 failed");
  return ToHex(digest);
}

std::string Sha256Hasher::HashHex(std::string_view data) {
  return HashHex(std::as_bytes(std::span(data.data(), data.size())));
}

// Adds the file to whatever was fed before and does not finish the hash, so several pieces can
// form one digest. When it throws midway, the bytes already read remain part of the running hash.
void IncrementalSha256::UpdateFromFile(const std::filesystem::path& path, std::optional<std::uint64_t> length,
                                       std::stop_token token) {
  Core::ThrowIfStopRequested(token);
  // O_NOCTTY keeps a terminal device named by the path from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  Core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.Get() < 0) Core::ThrowLastErrno("open", path);
  ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<std::byte[]> buffer(new std::byte[Sha256Hasher::BufferSize]);
  // Without a length the limit is the largest 64-bit value, so one loop serves both cases. A
  // length of 0 opens the file but reads nothing.
  std::uint64_t left = length.value_or(UINT64_MAX);
  while (left > 0) {
    Core::ThrowIfStopRequested(token);
    // The minimum is taken in 64 bits before narrowing. For a length of 1572864 the first request
    // is 1048576 bytes and, if that is filled, the next is 524288.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, Sha256Hasher::BufferSize));
    ssize_t n = ::read(file.Get(), buffer.get(), want);
    if (n < 0) {
      // An interrupted read is repeated by way of the stop check, so a stop requested meanwhile
      // takes effect.
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("read", path);
    }
    if (n == 0) break;
    Update(buffer.get(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  // Bytes left over are an error only when the caller gave a length; otherwise the end of the file
  // is the normal way out.
  if (length && left > 0)
    throw Core::IOException("The file " + path.string() + " is shorter than the " + std::to_string(*length) +
                            " bytes to hash");
}

std::string Sha256Hasher::HashFile(const std::filesystem::path& path, std::stop_token token) {
  IncrementalSha256 hasher;
  hasher.UpdateFromFile(path, std::nullopt, std::move(token));
  return hasher.FinishHex();
}

std::string Sha256Hasher::HashStream(std::istream& stream, std::stop_token token) {
  // The caller's exception mask would turn the normal end of the stream into a
  // std::ios_base::failure; failures are reported as Core errors instead.
  struct MaskGuard {
    std::istream& stream;
    std::ios::iostate mask;
    // Restoring the mask throws at once if the stream's state already matches it, and an exception
    // leaving a destructor would end the program.
    ~MaskGuard() {
      try {
        stream.exceptions(mask);
      } catch (...) {  // a failed read left its state: the Core error is already on its way
      }
    }
  } guard{stream, stream.exceptions()};
  stream.exceptions(std::ios::goodbit);

  std::unique_ptr<char[]> buffer(new char[BufferSize]);
  IncrementalSha256 hasher;
  for (;;) {
    Core::ThrowIfStopRequested(token);
    stream.read(buffer.get(), static_cast<std::streamsize>(BufferSize));
    std::streamsize n = stream.gcount();
    // The last block usually arrives together with eofbit and failbit, so its bytes must be hashed
    // before the state is examined.
    if (n > 0) hasher.Update(buffer.get(), static_cast<std::size_t>(n));
    // The end has to be tested before the general failure, because a short read at the end sets
    // failbit too. A stream marked bad is still treated as an error.
    if (stream.eof() && !stream.bad()) break;
    if (!stream) throw Core::IOException("Reading the stream to hash failed.");
  }
  // Leave the stream usable at its end (a short read sets failbit too).
  stream.clear();
  return hasher.FinishHex();
}

bool Sha256Hasher::HashesEqual(std::string_view left, std::string_view right) {
  // Both texts are decoded before anything is compared, so "AF" equals "af", and a malformed text
  // raises even when the lengths differ. Two empty texts count as equal.
  auto a = DecodeHex(left);
  auto b = DecodeHex(right);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal sizes must be ruled
  // out first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace TolvarExpress::Crypto
