#include "engine/publishing/cdn_publisher.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <new>
#include <thread>
#include <utility>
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
// stored form is made in; the threads compress its gzip members, several at
// once, and the one that finishes the last member writes the chunk. The
// buffers held, spare ones kept for reuse included, stay within the budget
// in bytes, and Put blocks until the next chunk's buffer fits: a fast producer
// cannot pile chunks up in memory whatever their size, while the members of
// the few chunks in flight keep every thread busy. A chunk whose buffer alone
// exceeds the budget waits until no other is held.
class ChunkStorePool {
 public:
  ChunkStorePool(unsigned threads, std::size_t budget) : budget_(budget) {
    try {
      for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;  // fewer threads still store every chunk
    }
  }

  ~ChunkStorePool() {
    {
      std::lock_guard lock(mutex_);
      tasks_.clear();  // a publish that failed stores no more
      closing_ = true;
    }
    ready_.notify_all();
  }

  void Put(stdfs::path path, std::span<const std::byte> plaintext) {
    auto chunk = std::make_shared<Chunk>(std::move(path), plaintext.size());
    std::unique_lock lock(mutex_);
    chunk->buffer = TakeBuffer(chunk->layout.Size(), lock);
    lock.unlock();
    std::ranges::copy(plaintext, chunk->layout.Plaintext(chunk->buffer.Bytes()).begin());
    lock.lock();
    if (chunk->lengths.empty()) {  // nothing to compress: stored as it is
      lock.unlock();
      Store(*chunk);
      lock.lock();
      Done(*chunk);
      if (failure_) std::rethrow_exception(failure_);
      return;
    }
    for (std::size_t i = 0; i < chunk->lengths.size(); ++i) tasks_.push_back(Task{chunk, i});
    ready_.notify_all();
  }

  // Waits until every chunk put is stored; raises the first failure.
  void Drain() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return in_flight_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Chunk {
    Chunk(stdfs::path p, std::size_t size) : path(std::move(p)), layout(size), lengths(layout.Members()) {}

    stdfs::path path;
    Chunking::ChunkCodec::InBuffer layout;
    PageBuffer buffer;
    std::vector<std::size_t> lengths;  // of each member once compressed
    std::size_t compressed = 0;        // members done
  };
  struct Task {
    std::shared_ptr<Chunk> chunk;
    std::size_t member;
  };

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
    ++in_flight_;
    return buffer;
  }

  // Writes the chunk's stored form under its key; a failure is kept for
  // the producer to raise.
  void Store(Chunk& chunk) noexcept {
    std::exception_ptr failure;
    try {
      Fs::AtomicFile::WriteAllBytes(chunk.path, chunk.layout.Finish(chunk.buffer.Bytes(), chunk.lengths), false);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = failure;
    }
  }

  // The chunk is stored (or failed): its buffer is kept for reuse, its pages
  // being mapped already.
  void Done(Chunk& chunk) {
    spare_.push_back(std::move(chunk.buffer));
    --in_flight_;
    room_.notify_all();
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      Chunk& chunk = *task.chunk;
      bool failed = failure_ != nullptr;  // a failed publish stores no more
      lock.unlock();
      std::exception_ptr failure;
      std::size_t length = 0;
      if (!failed) {
        try {
          length = chunk.layout.CompressMember(chunk.buffer.Bytes(), task.member);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      lock.lock();
      if (failure && !failure_) failure_ = failure;
      chunk.lengths[task.member] = length;
      if (++chunk.compressed < chunk.lengths.size()) continue;
      // The last member of the chunk: this thread writes it.
      failed = failure_ != nullptr;
      lock.unlock();
      if (!failed) Store(chunk);
      lock.lock();
      Done(chunk);
    }
  }

  const std::size_t budget_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Task> tasks_;
  std::vector<PageBuffer> spare_;
  std::size_t held_ = 0;    // bytes of every buffer, spare ones included
  unsigned in_flight_ = 0;  // chunks put and not yet stored
  bool closing_ = false;
  std::exception_ptr failure_;
  std::vector<std::jthread> workers_;  // last: joined before the members they use go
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
