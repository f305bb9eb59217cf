/*
 * Copies a source to a file in blocks, hashing each block once it is written, and returns the
 * digest. The istream overload only wraps the stream in a ByteReader and calls the first, so stop
 * checks, progress and hash comparison are the same for both. The file is closed before the digest
 * is compared.
 */
#include "engine/content/content_download.hpp"

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/output_file.hpp"
#include "engine/content/transfer_buffer.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Content {

std::string ContentDownload::CopyVerified(const ByteReader& source, const std::filesystem::path& destination,
                                          const std::optional<std::string>& expected_hash,
                                          std::optional<std::int64_t> total_bytes,
                                          const Abstractions::ContentProgressSink& progress, std::stop_token token) {
  // Checked before the folder and file are touched, so a stop already requested leaves an existing
  // file as it was.
  Core::ThrowIfStopRequested(token);
  const std::filesystem::path full(Fs::GetFullPath(destination.string()));
  if (full.has_parent_path())
    Core::TranslateSystemErrors([&] { std::filesystem::create_directories(full.parent_path()); });

  Crypto::IncrementalSha256 hash;
  TransferBuffer buffer;
  // Opened before the first read, so an empty source still leaves an empty file.
  OutputFile file(destination, OutputFile::Mode::Truncate);
  std::int64_t received = 0;
  while (true) {
    Core::ThrowIfStopRequested(token);
    const std::size_t n = source(buffer.Span());
    if (n == 0) break;
    auto block = buffer.Span().first(n);
    file.Write(block);
    hash.Update(block);
    received += static_cast<std::int64_t>(n);
    // received already counts this block; an empty source reports nothing.
    if (progress) progress(Abstractions::ContentProgress{received, total_bytes});
  }
  file.FlushAndClose();

  std::string actual = hash.FinishHex();
  if (expected_hash && !Crypto::Sha256Hasher::HashesEqual(*expected_hash, actual))
    throw Abstractions::HashMismatchException(destination.string(), *expected_hash, actual);
  return actual;
}

std::string ContentDownload::CopyVerified(std::istream& source, const std::filesystem::path& destination,
                                          const std::optional<std::string>& expected_hash,
                                          std::optional<std::int64_t> total_bytes,
                                          const Abstractions::ContentProgressSink& progress, std::stop_token token) {
  ByteReader reader = [&source](std::span<std::byte> buffer) -> std::size_t {
    source.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    // Reaching the end sets eofbit and failbit, not badbit, so a short last read is returned
    // through gcount and the next read gives 0.
    if (source.bad()) throw Core::IOException("Reading the source stream failed");
    return static_cast<std::size_t>(source.gcount());
  };
  return CopyVerified(reader, destination, expected_hash, total_bytes, progress, std::move(token));
}

}  // namespace TolvarExpress::Content
