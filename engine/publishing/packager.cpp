#include "engine/publishing/packager.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <system_error>

#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/file_reader.hpp"
#include "engine/fs/safe_path.hpp"

namespace TolvarExpress::Publishing {
namespace {

namespace stdfs = std::filesystem;
using Manifests::ChunkEntry;
using Manifests::FileEntry;
using Manifests::RegionEntry;

struct SourceFile {
  std::string path;   // relative, forward slashes
  std::string bytes;  // whole content
  bool exec = false;
};

std::span<const std::byte> AsBytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// The package path restores a program's execute bit from this, so that an
// updated program stays runnable.
bool IsOwnerExecutable(const stdfs::path& file) {
  std::error_code ec;
  auto status = stdfs::status(file, ec);
  if (ec) Core::ThrowErrno(ec.value(), "read the attributes of", file);
  return (status.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
}

std::string RelativePath(const std::string& full_root, const stdfs::path& file) {
  std::string relative = file.lexically_relative(full_root).generic_string();
  // Readers turn a backslash into a folder separator, so a name holding one
  // would be installed under another path than it was packed from.
  if (relative.find('\\') != std::string::npos)
    throw Core::ArgumentException("A file name holds a backslash, which a package cannot carry: " + file.string());
  return relative;
}

class ChunkStore {
 public:
  // Every chunk once, in the order in which each was first produced.
  void Add(const std::string& hash, std::span<const std::byte> bytes) {
    auto [it, added] = map_->try_emplace(hash);
    if (!added) return;
    it->second.assign(bytes.begin(), bytes.end());
    entries_.push_back(ChunkEntry{hash, static_cast<std::int32_t>(bytes.size())});
  }

  std::vector<ChunkEntry> TakeEntries() { return std::move(entries_); }
  std::shared_ptr<const ChunkMap> TakeMap() { return std::move(map_); }

 private:
  std::shared_ptr<ChunkMap> map_ = std::make_shared<ChunkMap>();
  std::vector<ChunkEntry> entries_;
};

FileEntry PackLargeFile(const SourceFile& file, const std::optional<Chunking::ChunkerOptions>& options,
                        ChunkStore& store) {
  auto bytes = AsBytes(file.bytes);
  FileEntry entry{file.path, Crypto::Sha256Hasher::HashHex(bytes), static_cast<std::int64_t>(bytes.size()), {},
                  file.exec};
  for (const auto& span : Chunking::Chunker::Split(bytes, options)) {
    store.Add(span.Hash, bytes.subspan(static_cast<std::size_t>(span.Offset), static_cast<std::size_t>(span.Length)));
    entry.Regions.push_back(RegionEntry{span.Hash, 0, span.Length});
  }
  return entry;
}

// Small files end to end in one buffer, chunked once; each file's regions are
// the pieces of the chunks that overlap its stretch of the buffer.
void PackSmallFiles(const std::vector<const SourceFile*>& files,
                    const std::optional<Chunking::ChunkerOptions>& options, ChunkStore& store,
                    std::vector<FileEntry>& entries) {
  std::size_t total = 0;
  for (const auto* f : files) total += f->bytes.size();
  std::vector<std::byte> buffer(total);
  std::vector<std::int64_t> starts;
  std::size_t at = 0;
  for (const auto* f : files) {
    starts.push_back(static_cast<std::int64_t>(at));
    std::copy(AsBytes(f->bytes).begin(), AsBytes(f->bytes).end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    at += f->bytes.size();
  }

  auto spans = Chunking::Chunker::Split(buffer, options);
  const std::span<const std::byte> all(buffer);
  for (const auto& span : spans)
    store.Add(span.Hash, all.subspan(static_cast<std::size_t>(span.Offset), static_cast<std::size_t>(span.Length)));

  std::size_t i = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const SourceFile& file = *files[k];
    const std::int64_t s = starts[k];
    const std::int64_t end = s + static_cast<std::int64_t>(file.bytes.size());
    FileEntry entry{file.path, Crypto::Sha256Hasher::HashHex(AsBytes(file.bytes)),
                    static_cast<std::int64_t>(file.bytes.size()), {}, file.exec};
    while (i < spans.size() && spans[i].Offset + spans[i].Length <= s) ++i;
    for (std::size_t j = i; j < spans.size() && spans[j].Offset < end; ++j) {
      const std::int64_t from = std::max(s, spans[j].Offset);
      const std::int64_t to = std::min(spans[j].Offset + spans[j].Length, end);
      entry.Regions.push_back(RegionEntry{spans[j].Hash, static_cast<std::int32_t>(from - spans[j].Offset),
                                          static_cast<std::int32_t>(to - from)});
    }
    entries.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<stdfs::path> Packager::EnumerateFilesStable(const stdfs::path& root) {
  std::vector<stdfs::path> files;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec);
  if (ec) Core::ThrowErrno(ec.value(), "list the folder", root);
  for (const stdfs::recursive_directory_iterator end; it != end;) {
    std::error_code kind_ec;
    // Follows a link to a file; a dangling link has no content to pack.
    if (it->is_regular_file(kind_ec)) files.push_back(it->path());
    it.increment(ec);
    if (ec) Core::ThrowErrno(ec.value(), "list the folder", root);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const stdfs::path& a, const stdfs::path& b) { return NameComparer{}(a.native(), b.native()); });
  return files;
}

PackedPackage Packager::Pack(const stdfs::path& root, const std::string& name, const std::string& version,
                             const std::string& target_root,
                             const std::optional<std::vector<Manifests::HookDef>>& hooks,
                             const std::optional<Chunking::ChunkerOptions>& options,
                             std::int32_t small_file_threshold) {
  std::string full_root = Fs::GetFullPath(root.native());
  if (full_root.size() > 1 && full_root.back() == '/') full_root.pop_back();

  std::vector<SourceFile> sources;
  for (const auto& file : EnumerateFilesStable(full_root))
    sources.push_back(SourceFile{RelativePath(full_root, file), Fs::ReadAllText(file), IsOwnerExecutable(file)});

  ChunkStore store;
  std::vector<FileEntry> files;
  std::vector<const SourceFile*> small;
  for (const auto& source : sources) {
    if (static_cast<std::int64_t>(source.bytes.size()) >= small_file_threshold)
      files.push_back(PackLargeFile(source, options, store));
    else
      small.push_back(&source);
  }
  if (!small.empty()) PackSmallFiles(small, options, store, files);

  std::stable_sort(files.begin(), files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return NameComparer{}(a.Path, b.Path); });

  Manifests::PackageManifest manifest;
  manifest.SchemaVersion = 1;
  manifest.Name = name;
  manifest.Version = version;
  manifest.TargetRoot = target_root;
  manifest.Chunks = store.TakeEntries();
  manifest.Files = std::move(files);
  manifest.Hooks = hooks.value_or(std::vector<Manifests::HookDef>{});
  return PackedPackage{std::move(manifest), store.TakeMap()};
}

}  // namespace TolvarExpress::Publishing
