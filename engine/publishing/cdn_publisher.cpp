#include "engine/publishing/cdn_publisher.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/chunking/chunk_codec.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/unique_fd.hpp"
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

// Memory of its own mapping: untouched pages cost nothing, and once let go
// it goes back to the system at once (the allocator could keep a large block
// it freed for later, so its size would no longer bound what is held). Huge
// pages are asked for: chunks pass through these buffers by the gigabyte, and
// faulting them in by 4 KiB pages cost more system time than the copying.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size) : size_(RoundUp(size)) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::byte*>(p);
    ::madvise(data_, size_, MADV_HUGEPAGE);
  }
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~PageBuffer() { Release(); }

  std::span<std::byte> Bytes() const noexcept { return {data_, size_}; }
  std::size_t Size() const noexcept { return size_; }

  // Makes it size bytes (whole pages) long, keeping the pages it has so far
  // up to that length: they need not be faulted in again.
  void Resize(std::size_t size) {
    size = RoundUp(size);
    if (data_ == nullptr) {
      *this = PageBuffer(size);
      return;
    }
    if (size == size_) return;
    void* p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::byte*>(p);
    size_ = size;
    ::madvise(data_, size_, MADV_HUGEPAGE);
  }

  // size rounded up to whole pages: what a buffer of size bytes holds.
  static std::size_t RoundUp(std::size_t size) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (std::max<std::size_t>(size, 1) + page - 1) / page * page;
  }

 private:
  void Release() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Encodes chunks and writes them under their keys on a few threads. Each
// chunk put holds one buffer with a copy of its plaintext and the room its
// stored form is made in; the threads compress its blocks, several at
// once, and the one that finishes the last block writes the chunk to a
// temporary sibling of its key and lets the buffer go. A few other threads
// then flush each written chunk to disk and rename it into place, so that
// waiting for the disk neither holds memory nor keeps a thread from
// compressing. The buffers held, spare ones kept for reuse included, stay
// within the budget in bytes, and Put blocks until the next chunk's buffer
// fits: a fast producer cannot pile chunks up in memory whatever their size,
// while the blocks of the few chunks in flight keep every thread busy. A
// chunk whose buffer alone exceeds the budget waits until no other is held.
class ChunkStorePool {
 public:
  ChunkStorePool(unsigned threads, std::size_t budget) : budget_(budget) {
    try {
      for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.emplace_back([this] { Work(); });
      for (unsigned i = 0; i < FlushThreads; ++i) flushers_.emplace_back([this] { Flush(); });
    } catch (const std::system_error&) {
      // Fewer threads still store every chunk: a worker flushes when no
      // flushing thread runs.
      if (workers_.empty()) throw;
    }
  }

  ~ChunkStorePool() {
    {
      std::lock_guard lock(mutex_);
      tasks_.clear();  // a publish that failed compresses no more
      closing_ = true;
    }
    ready_.notify_all();
    flush_ready_.notify_all();
  }

  void Put(stdfs::path path, std::span<const std::byte> plaintext) {
    auto chunk = std::make_shared<Chunk>(std::move(path), plaintext.size());
    std::unique_lock lock(mutex_);
    chunk->buffer = TakeBuffer(chunk->layout.Size(), lock);
    lock.unlock();
    std::ranges::copy(plaintext, chunk->layout.Plaintext(chunk->buffer.Bytes()).begin());
    lock.lock();
    if (chunk->blocks.empty()) {  // nothing to compress: stored as it is
      Store(*chunk, lock);
      if (failure_) std::rethrow_exception(failure_);
      return;
    }
    for (std::size_t i = 0; i < chunk->blocks.size(); ++i) tasks_.push_back(Task{chunk, i});
    ready_.notify_all();
  }

  // Waits until every chunk put is stored; raises the first failure.
  void Drain() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return unstored_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Flushing threads; a written chunk waits for one at most this many at once
  // (each holds a descriptor), else its writer flushes it.
  static constexpr unsigned FlushThreads = 4;
  static constexpr std::size_t MostWaitingFlushes = 64;

  struct Chunk {
    Chunk(stdfs::path p, std::size_t size) : path(std::move(p)), layout(size), blocks(layout.Blocks()) {}

    stdfs::path path;
    Chunking::ChunkCodec::InBuffer layout;
    PageBuffer buffer;
    std::vector<Chunking::ChunkCodec::InBuffer::Block> blocks;  // each once compressed
    std::size_t compressed = 0;                                 // blocks done
  };
  struct Task {
    std::shared_ptr<Chunk> chunk;
    std::size_t block;
  };
  // A stored form written to its temporary sibling, to flush and rename.
  using Written = Fs::AtomicFile::PendingWrite;

  // A buffer of size bytes for one more chunk in flight, once the chunks in
  // flight leave room for it in the budget: the largest spare buffer made
  // to fit (its pages are mapped already), else a new one; spare buffers
  // then go while the budget is exceeded.
  PageBuffer TakeBuffer(std::size_t size, std::unique_lock<std::mutex>& lock) {
    size = PageBuffer::RoundUp(size);
    for (;;) {
      if (failure_) std::rethrow_exception(failure_);
      std::size_t spare_bytes = 0;
      for (const auto& buffer : spare_) spare_bytes += buffer.Size();
      const std::size_t in_flight = held_ - spare_bytes;
      if (in_flight + size <= budget_ || in_flight == 0) break;
      room_.wait(lock);
    }
    PageBuffer buffer;
    if (!spare_.empty()) {
      auto largest = std::max_element(spare_.begin(), spare_.end(),
                                      [](const PageBuffer& a, const PageBuffer& b) { return a.Size() < b.Size(); });
      buffer = std::move(*largest);
      spare_.erase(largest);
      held_ -= buffer.Size();
    }
    buffer.Resize(size);
    held_ += buffer.Size();
    while (held_ > budget_ && !spare_.empty()) {
      held_ -= spare_.back().Size();
      spare_.pop_back();
    }
    ++unstored_;
    return buffer;
  }

  void Fail(std::exception_ptr failure) {
    if (!failure_) failure_ = std::move(failure);
  }

  // Every block of the chunk is compressed (lock held): writes its stored
  // form to a temporary sibling, keeps its buffer for reuse (its pages are
  // mapped already), and hands the written file to a flushing thread.
  void Store(Chunk& chunk, std::unique_lock<std::mutex>& lock) {
    const bool failed = failure_ != nullptr || closing_;  // closing: the publish failed
    lock.unlock();
    std::optional<Written> written;
    std::exception_ptr failure;
    if (!failed) {
      try {
        written = Fs::AtomicFile::WriteTemporary(chunk.path,
                                                 chunk.layout.Finish(chunk.buffer.Bytes(), chunk.blocks));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    lock.lock();
    if (failure) Fail(failure);
    spare_.push_back(std::move(chunk.buffer));
    room_.notify_all();
    if (!written) {
      Stored();
    } else if (flushers_.empty() || closing_ || flushes_.size() >= MostWaitingFlushes) {
      // (Closing: the flushing threads may have ended already.)
      lock.unlock();
      FlushAndRename(*written, lock);
    } else {
      flushes_.push_back(std::move(*written));
      flush_ready_.notify_one();
    }
  }

  void Stored() {
    --unstored_;
    room_.notify_all();
  }

  // Flushes a written chunk to disk and renames it into place (lock not
  // held; held again on return).
  void FlushAndRename(Written& written, std::unique_lock<std::mutex>& lock) {
    std::exception_ptr failure;
    try {
      Fs::AtomicFile::FinishWrite(written, false);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure) Fail(failure);
    Stored();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    for (;;) {
      flush_ready_.wait(lock, [&] { return closing_ || !flushes_.empty(); });
      if (flushes_.empty()) return;  // closing, and every written chunk is in place
      Written written = std::move(flushes_.front());
      flushes_.pop_front();
      lock.unlock();
      FlushAndRename(written, lock);
    }
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      Chunk& chunk = *task.chunk;
      const bool failed = failure_ != nullptr;  // a failed publish compresses no more
      lock.unlock();
      std::exception_ptr failure;
      Chunking::ChunkCodec::InBuffer::Block block;
      if (!failed) {
        try {
          block = chunk.layout.CompressBlock(chunk.buffer.Bytes(), task.block);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      lock.lock();
      if (failure) Fail(failure);
      chunk.blocks[task.block] = block;
      if (++chunk.compressed == chunk.blocks.size()) Store(chunk, lock);
    }
  }

  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable ready_;        // a block to compress, or closing
  std::condition_variable flush_ready_;  // a written chunk to flush, or closing
  std::condition_variable room_;         // budget freed, or a chunk stored
  std::deque<Task> tasks_;
  std::deque<Written> flushes_;
  std::vector<PageBuffer> spare_;
  std::size_t held_ = 0;      // bytes of every buffer, spare ones included
  unsigned unstored_ = 0;     // chunks put and not yet in place (or failed)
  bool closing_ = false;
  std::exception_ptr failure_;
  // Last: joined before the members they use go.
  std::vector<std::jthread> workers_;
  std::vector<std::jthread> flushers_;
};

}  // namespace

CdnPublisher::CdnPublisher(const stdfs::path& root, unsigned threads, std::size_t buffer_budget)
    : root_(Fs::GetFullPath(root.native())),
      threads_(threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency())),
      buffer_budget_(buffer_budget) {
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
    ChunkStorePool pool(threads_, buffer_budget_);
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
