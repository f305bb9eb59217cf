#include "engine/publishing/packager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <system_error>

#include "engine/chunking/chunk_stream.hpp"
#include "engine/core/unique_fd.hpp"

#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Publishing {
namespace {

namespace stdfs = std::filesystem;
using Manifests::ChunkEntry;
using Manifests::FileEntry;
using Manifests::RegionEntry;

struct SourceFile {
  std::string full;   // as enumerated
  std::string path;   // relative, forward slashes
  std::int64_t size = 0;
  bool exec = false;
};

// Files are read in slices of this size.
constexpr std::size_t ReadSlice = 1 << 20;

// Passes the file's bytes to take slice by slice; returns their SHA-256.
template <class Take>
std::string ReadInSlices(const std::string& file, Take take) {
  Core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) Core::ThrowLastErrno("open", file);
  Crypto::IncrementalSha256 hasher;
  // One buffer per thread for every file, left uninitialised: packing
  // thousands of small files must not clear a slice for each.
  thread_local const std::unique_ptr<std::byte[]> buffer(new std::byte[ReadSlice]);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.get(), ReadSlice);
    if (n < 0) {
      if (errno == EINTR) continue;
      Core::ThrowLastErrno("read", file);
    }
    if (n == 0) break;
    const auto bytes = std::span<const std::byte>(buffer.get(), static_cast<std::size_t>(n));
    hasher.Update(bytes);
    take(bytes);
  }
  return hasher.FinishHex();
}

// Size and owner-execute bit of a file, in one look. The package path
// restores a program's execute bit from it, so that an updated program stays
// runnable.
struct FileFacts {
  std::int64_t size;
  bool exec;
};

FileFacts FactsOf(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) Core::ThrowLastErrno("read the attributes of", file);
  return {static_cast<std::int64_t>(info.st_size), (info.st_mode & S_IXUSR) != 0};
}

// The path of a file found under full_root (a full path without a trailing
// separator, or "/"), relative to it.
std::string RelativePath(const std::string& full_root, const std::string& file) {
  const std::size_t prefix = full_root.size() + (full_root.back() == '/' ? 0 : 1);
  std::string relative = file.substr(prefix);
  // Readers turn a backslash into a folder separator, so a name holding one
  // would be installed under another path than it was packed from.
  if (relative.find('\\') != std::string::npos)
    throw Core::ArgumentException("A file name holds a backslash, which a package cannot carry: " + file);
  return relative;
}

// Every file below root (a full path), as full path texts ordered with
// NameComparer. Texts rather than path objects: a path keeps each of its
// parts apart as well, several times the memory for a tree of thousands of
// files.
std::vector<std::string> EnumerateFileTexts(const std::string& root) {
  std::vector<std::string> files;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec);
  if (ec) Core::ThrowErrno(ec.value(), "list the folder", root);
  for (const stdfs::recursive_directory_iterator end; it != end;) {
    std::error_code kind_ec;
    // Follows a link to a file; a dangling link has no content to pack.
    if (it->is_regular_file(kind_ec)) files.push_back(it->path().native());
    it.increment(ec);
    if (ec) Core::ThrowErrno(ec.value(), "list the folder", root);
  }
  std::stable_sort(files.begin(), files.end(), NameComparer{});
  return files;
}

// Every chunk once, in the order in which each was first produced.
class ChunkRecorder {
 public:
  explicit ChunkRecorder(const ChunkSink& sink) : sink_(sink) {}

  void Add(const std::string& hash, std::span<const std::byte> bytes) {
    if (!seen_.insert(hash).second) return;
    sink_(hash, bytes);
    entries_.push_back(ChunkEntry{hash, static_cast<std::int32_t>(bytes.size())});
  }

  std::vector<ChunkEntry> TakeEntries() { return std::move(entries_); }

 private:
  const ChunkSink& sink_;
  std::set<std::string> seen_;
  std::vector<ChunkEntry> entries_;
};

// Each large file on its own, through the packing's stream.
class LargeFilePacker {
 public:
  LargeFilePacker(Chunking::ChunkStream& stream, ChunkRecorder& chunks) : stream_(stream), chunks_(chunks) {}

  FileEntry Pack(const SourceFile& file) {
    stream_.Restart();
    entry_ = FileEntry{file.path, {}, 0, {}, file.exec};
    entry_.Hash = ReadInSlices(file.full, [&](std::span<const std::byte> bytes) { stream_.Write(bytes); });
    stream_.Finish();
    entry_.Size = stream_.Position();
    return std::move(entry_);
  }

  void OnChunk(const Chunking::ChunkSpan& span, std::span<const std::byte> bytes) {
    chunks_.Add(span.Hash, bytes);
    entry_.Regions.push_back(RegionEntry{span.Hash, 0, span.Length});
  }

 private:
  Chunking::ChunkStream& stream_;
  ChunkRecorder& chunks_;
  FileEntry entry_;
};

// Small files end to end in the packing's stream, chunked once; each file's
// regions are the pieces of the chunks that overlap its stretch of the
// stream. A file is done once a chunk reaches its end (an empty file inside a
// chunk keeps an empty region of it).
class SmallFilePacker {
 public:
  SmallFilePacker(Chunking::ChunkStream& stream, ChunkRecorder& chunks, std::vector<FileEntry>& done)
      : stream_(stream), chunks_(chunks), done_(done) {
    stream_.Restart();
  }

  void Add(const SourceFile& file) {
    // Until its last byte is read, a file reaches past every chunk cut so far.
    Pending& pending = pending_.emplace_back(
        Pending{FileEntry{file.path, {}, 0, {}, file.exec}, stream_.Position(), std::numeric_limits<std::int64_t>::max()});
    std::string hash = ReadInSlices(file.full, [&](std::span<const std::byte> bytes) { stream_.Write(bytes); });
    pending.entry.Hash = std::move(hash);
    pending.entry.Size = stream_.Position() - pending.start;
    pending.end = stream_.Position();
  }

  void Finish() {
    stream_.Finish();
    for (auto& pending : pending_) done_.push_back(std::move(pending.entry));
    pending_.clear();
  }

  void OnChunk(const Chunking::ChunkSpan& span, std::span<const std::byte> bytes) {
    chunks_.Add(span.Hash, bytes);
    const std::int64_t span_end = span.Offset + span.Length;
    for (auto& pending : pending_) {
      if (pending.start >= span_end) break;
      if (span.Offset >= pending.end) continue;
      const std::int64_t from = std::max(pending.start, span.Offset);
      const std::int64_t to = std::min(span_end, pending.end);
      pending.entry.Regions.push_back(RegionEntry{span.Hash, static_cast<std::int32_t>(from - span.Offset),
                                                  static_cast<std::int32_t>(to - from)});
    }
    while (!pending_.empty() && pending_.front().end <= span_end) {
      done_.push_back(std::move(pending_.front().entry));
      pending_.pop_front();
    }
  }

 private:
  struct Pending {
    FileEntry entry;
    std::int64_t start;
    std::int64_t end;
  };

  Chunking::ChunkStream& stream_;
  ChunkRecorder& chunks_;
  std::vector<FileEntry>& done_;
  std::deque<Pending> pending_;
};

}  // namespace

std::vector<stdfs::path> Packager::EnumerateFilesStable(const stdfs::path& root) {
  std::vector<stdfs::path> files;
  for (auto& file : EnumerateFileTexts(root.native())) files.emplace_back(std::move(file));
  return files;
}

namespace {

std::string FullRoot(const stdfs::path& root) {
  std::string full_root = Fs::GetFullPath(root.native());
  if (full_root.size() > 1 && full_root.back() == '/') full_root.pop_back();
  return full_root;
}

}  // namespace

std::vector<std::string> Packager::RelativeFilePaths(const stdfs::path& root) {
  const std::string full_root = FullRoot(root);
  std::vector<std::string> paths;
  for (const auto& file : EnumerateFileTexts(full_root)) paths.push_back(RelativePath(full_root, file));
  return paths;
}

PackedPackage Packager::Pack(const stdfs::path& root, const std::string& name, const std::string& version,
                             const std::string& target_root,
                             const std::optional<std::vector<Manifests::HookDef>>& hooks,
                             const std::optional<Chunking::ChunkerOptions>& options,
                             std::int32_t small_file_threshold) {
  auto chunks = std::make_shared<ChunkMap>();
  auto manifest = PackStreaming(root, name, version, target_root, hooks, options, small_file_threshold,
                                [&](const std::string& hash, std::span<const std::byte> plaintext) {
                                  chunks->emplace(hash, std::vector<std::byte>(plaintext.begin(), plaintext.end()));
                                });
  return PackedPackage{std::move(manifest), std::move(chunks)};
}

Manifests::PackageManifest Packager::PackStreaming(const stdfs::path& root, const std::string& name,
                                                   const std::string& version, const std::string& target_root,
                                                   const std::optional<std::vector<Manifests::HookDef>>& hooks,
                                                   const std::optional<Chunking::ChunkerOptions>& options,
                                                   std::int32_t small_file_threshold, const ChunkSink& sink) {
  const std::string full_root = FullRoot(root);
  std::vector<SourceFile> sources;
  for (auto& file : EnumerateFileTexts(full_root)) {
    std::string relative = RelativePath(full_root, file);
    const FileFacts facts = FactsOf(file);
    sources.push_back(SourceFile{std::move(file), std::move(relative), facts.size, facts.exec});
  }

  // Large files first, each on its own, then the small ones as one stream.
  // Both go through one chunk stream, whose buffer (about the largest chunk)
  // is the most a packing holds: it is made once.
  ChunkRecorder chunks(sink);
  std::vector<FileEntry> files;
  std::function<void(const Chunking::ChunkSpan&, std::span<const std::byte>)> emit;
  Chunking::ChunkStream stream(options, [&emit](const Chunking::ChunkSpan& span, std::span<const std::byte> bytes) {
    emit(span, bytes);
  });
  stream.Reserve(ReadSlice);
  LargeFilePacker large(stream, chunks);
  emit = [&large](const Chunking::ChunkSpan& span, std::span<const std::byte> bytes) { large.OnChunk(span, bytes); };
  for (const auto& source : sources)
    if (source.size >= small_file_threshold) files.push_back(large.Pack(source));
  SmallFilePacker small(stream, chunks, files);
  emit = [&small](const Chunking::ChunkSpan& span, std::span<const std::byte> bytes) { small.OnChunk(span, bytes); };
  for (const auto& source : sources)
    if (source.size < small_file_threshold) small.Add(source);
  small.Finish();

  std::stable_sort(files.begin(), files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return NameComparer{}(a.Path, b.Path); });

  Manifests::PackageManifest manifest;
  manifest.SchemaVersion = 1;
  manifest.Name = name;
  manifest.Version = version;
  manifest.TargetRoot = target_root;
  manifest.Chunks = chunks.TakeEntries();
  manifest.Files = std::move(files);
  manifest.Hooks = hooks.value_or(std::vector<Manifests::HookDef>{});
  return manifest;
}

}  // namespace TolvarExpress::Publishing
