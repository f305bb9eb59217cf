#include "engine/publishing/cdn_publisher.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/chunking/chunk_codec.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/fs/safe_path.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"

namespace TolvarExpress::Publishing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kGuidDigits = 32;

// A temporary sibling as AtomicFile names it: target + infix + 32 hex digits.
bool IsLeftoverTemporary(std::string_view name) {
  const std::string_view infix = Fs::AtomicFile::TempFileInfix;
  if (name.size() <= infix.size() + kGuidDigits) return false;
  auto guid = name.substr(name.size() - kGuidDigits);
  if (name.substr(name.size() - kGuidDigits - infix.size(), infix.size()) != infix) return false;
  return std::all_of(guid.begin(), guid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool FileExists(const stdfs::path& path) {
  std::error_code ec;
  bool exists = stdfs::is_regular_file(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    Core::ThrowErrno(ec.value(), "read the attributes of", path);
  return exists;
}

// Room beyond a chunk's plaintext that its stored form may take while encoding.
constexpr std::size_t StoredSlack = 64;

// Encodes chunks and writes them under their keys on a few threads. Put
// blocks while the pool holds its limit of chunks, so a fast producer cannot
// pile chunks up in memory.
class ChunkStorePool {
 public:
  explicit ChunkStorePool(unsigned threads) : limit_(std::max(1u, threads)) {
    try {
      for (unsigned i = 0; i < limit_; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;  // fewer threads still store every chunk
    }
  }

  ~ChunkStorePool() {
    {
      std::lock_guard lock(mutex_);
      jobs_.clear();  // a publish that failed stores no more
      in_flight_ = 0;
      closing_ = true;
    }
    ready_.notify_all();
  }

  void Put(stdfs::path path, std::span<const std::byte> plaintext) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return in_flight_ < limit_ || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    // A buffer of an earlier chunk is reused: its pages are mapped already.
    std::vector<std::byte> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    // A buffer too small is let go before a larger one is taken (never two at
    // once), and the new one has room for the largest chunk seen so far, so
    // buffers stop growing after the first few chunks.
    largest_ = std::max(largest_, plaintext.size());
    if (copy.capacity() < plaintext.size()) {
      std::vector<std::byte>().swap(copy);
      copy.reserve(largest_);
    }
    copy.assign(plaintext.begin(), plaintext.end());
    jobs_.push_back(Job{std::move(path), std::move(copy)});
    ++in_flight_;
    ready_.notify_one();
  }

  // Waits until every chunk put is stored; raises the first failure.
  void Drain() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return in_flight_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Job {
    stdfs::path path;
    std::vector<std::byte> plaintext;
  };

  void Work() {
    std::vector<std::byte> stored;  // this worker's output buffer, reused chunk after chunk
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        if (stored.capacity() < job.plaintext.capacity() + StoredSlack) {
          std::vector<std::byte>().swap(stored);
          stored.reserve(job.plaintext.capacity() + StoredSlack);
        }
        Chunking::ChunkCodec::EncodeInto(job.plaintext, stored);
        Fs::AtomicFile::WriteAllBytes(job.path, stored, false);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      spare_.push_back(std::move(job.plaintext));
      job = Job{};
      if (failure && !failure_) failure_ = failure;
      if (in_flight_ > 0) --in_flight_;
      room_.notify_all();
    }
  }

  const unsigned limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Job> jobs_;
  std::vector<std::vector<std::byte>> spare_;  // at most one per chunk in flight
  std::size_t largest_ = 0;                    // the largest chunk put so far
  unsigned in_flight_ = 0;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::vector<std::jthread> workers_;  // last: joined before the members they use go
};

}  // namespace

CdnPublisher::CdnPublisher(const stdfs::path& root, unsigned threads)
    : root_(Fs::GetFullPath(root.native())),
      threads_(threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {
  std::error_code ec;
  stdfs::create_directories(root_, ec);
  if (ec) Core::ThrowErrno(ec.value(), "create folder", root_);
}

stdfs::path CdnPublisher::PathFor(std::string_view key) {
  stdfs::path path = Fs::SafePath::ResolveUnder(root_.native(), key);
  stdfs::path folder = path.parent_path();
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) Core::ThrowErrno(ec.value(), "create folder", folder);

  // Nobody else publishes into this folder meanwhile, so a temporary found
  // here belongs to a publish that did not finish.
  if (swept_folders_.insert(folder.native()).second) {
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsLeftoverTemporary(it->path().filename().native())) Fs::AtomicFile::Delete(it->path());
    }
    if (ec) Core::ThrowErrno(ec.value(), "list the folder", folder);
  }
  return path;
}

Manifests::ArtifactRef CdnPublisher::WriteArtifact(std::string_view key, std::span<const std::byte> bytes) {
  Fs::AtomicFile::WriteAllBytes(PathFor(key), bytes, false);
  return Manifests::ArtifactRef{std::string(key), Crypto::Sha256Hasher::HashHex(bytes),
                                static_cast<std::int64_t>(bytes.size())};
}

void CdnPublisher::WriteText(std::string_view key, std::string_view text) {
  Fs::AtomicFile::WriteAllText(PathFor(key), text, false);
}

Manifests::ArtifactRef CdnPublisher::PublishPackage(const PackedPackage& packed) {
  return PublishPackage([&](const ChunkSink& sink) {
    if (packed.Chunks)
      for (const auto& [hash, plaintext] : *packed.Chunks) sink(hash, plaintext);
    return packed.Manifest;
  });
}

Manifests::ArtifactRef CdnPublisher::PublishPackage(
    const std::function<Manifests::PackageManifest(const ChunkSink&)>& pack) {
  Manifests::PackageManifest manifest;
  {
    ChunkStorePool pool(threads_);
    manifest = pack([&](const std::string& hash, std::span<const std::byte> plaintext) {
      stdfs::path path = PathFor(CdnKeys::Chunk(hash));
      // Its key is its content hash, and only whole objects reach their key.
      if (!FileExists(path)) pool.Put(std::move(path), plaintext);
    });
    pool.Drain();
  }
  // The manifest goes last: whoever finds it finds every chunk it lists.
  std::string text = Manifests::TolvarJson::Serialize(manifest);
  return WriteArtifact(CdnKeys::PackageManifest(manifest.Name, manifest.Version),
                       std::as_bytes(std::span(text.data(), text.size())));
}

Manifests::ArtifactRef CdnPublisher::PublishBootstrapper(std::string_view version, std::span<const std::byte> bytes) {
  return WriteArtifact(CdnKeys::Bootstrapper(version), bytes);
}

Manifests::ArtifactRef CdnPublisher::PublishMacApp(std::string_view version, std::span<const std::byte> bytes) {
  return WriteArtifact(CdnKeys::MacApp(version), bytes);
}

void CdnPublisher::PublishRelease(const Manifests::ReleaseManifest& release) {
  WriteText(CdnKeys::Release(release.Channel), Manifests::TolvarJson::Serialize(release));
}

void CdnPublisher::PublishBootstrapperManifest(const Manifests::BootstrapperManifest& manifest) {
  WriteText(CdnKeys::BootstrapperManifest(manifest.Channel), Manifests::TolvarJson::Serialize(manifest));
}

void CdnPublisher::PublishConfig(const Manifests::ConfigManifest& config) {
  WriteText(CdnKeys::ConfigManifestKey, Manifests::TolvarJson::Serialize(config));
}

}  // namespace TolvarExpress::Publishing
