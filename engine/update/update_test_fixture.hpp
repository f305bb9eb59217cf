#pragma once
// Shared by the package-path tests and their crash helper: a content source
// that counts requests and misbehaves on demand, and releases built from real
// folders with the project's own packager and publisher.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/abstractions/content_source.hpp"
#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/chunking/chunk_codec.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/manifests/package_manifest.hpp"
#include "engine/manifests/release_manifest.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/publishing/cdn_publisher.hpp"
#include "engine/publishing/packager.hpp"
#include "test-support/content_host.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/tree_snapshot.hpp"
#include "test-support/wait_until.hpp"

namespace TolvarTest::Update {

namespace fs = std::filesystem;
using TolvarExpress::Abstractions::IContentSource;

inline std::vector<std::byte> Bytes(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

inline std::string Text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Objects held in memory, or read from a published folder; every GetBytes is
// counted per key. Failures queued for a key are raised by its next requests,
// in order, before the object is served.
class FakeContentSource final : public IContentSource {
 public:
  explicit FakeContentSource(fs::path root = {}) : root_(std::move(root)) {}

  void Put(const std::string& key, std::vector<std::byte> bytes) {
    std::lock_guard lock(mutex_);
    objects_[key] = std::move(bytes);
  }
  // Stores the chunk in its stored form under its key; returns its hash.
  std::string PutChunk(std::string_view plaintext) {
    const auto bytes = Bytes(plaintext);
    std::string hash = TolvarExpress::Crypto::Sha256Hasher::HashHex(bytes);
    Put(TolvarExpress::Publishing::CdnKeys::Chunk(hash), TolvarExpress::Chunking::ChunkCodec::Encode(bytes));
    return hash;
  }
  void Fail(const std::string& key, std::exception_ptr error, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) failures_[key].push_back(error);
  }
  int Requests(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(key);
    return it == requests_.end() ? 0 : it->second;
  }
  int TotalRequests() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [key, n] : requests_) total += n;
    return total;
  }
  int ChunkRequests() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [key, n] : requests_)
      if (TolvarExpress::Publishing::CdnKeys::IsChunk(key)) total += n;
    return total;
  }
  std::map<std::string, int> RequestCounts() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  int PeakInFlight() const { return peak_; }

  // Every request waits before it answers until this many requests have been
  // in flight at once (so a bound on parallelism is reached, and shown by
  // PeakInFlight, however the threads are scheduled).
  int HoldUntilInFlight = 0;
  // Called with the key at the start of every request.
  std::function<void(const std::string&)> OnRequest;

  std::vector<std::byte> GetBytes(const std::string& key, TolvarExpress::Abstractions::ByteLimit max_bytes,
                                  std::stop_token token) override {
    if (OnRequest) OnRequest(key);
    TolvarExpress::Core::ThrowIfStopRequested(token);
    const int now = ++in_flight_;
    for (int peak = peak_; now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_flight_};
    if (HoldUntilInFlight > 0 && !TolvarTest::WaitUntil([this] { return peak_.load() >= HoldUntilInFlight; }))
      throw std::runtime_error("never " + std::to_string(HoldUntilInFlight) + " requests at once");

    std::vector<std::byte> bytes;
    {
      std::lock_guard lock(mutex_);
      ++requests_[key];
      if (auto queued = failures_.find(key); queued != failures_.end() && !queued->second.empty()) {
        std::exception_ptr error = queued->second.front();
        queued->second.pop_front();
        std::rethrow_exception(error);
      }
      if (auto found = objects_.find(key); found != objects_.end()) bytes = found->second;
    }
    if (bytes.empty()) {
      const fs::path file = root_.empty() ? fs::path() : root_ / key;
      if (root_.empty() || !fs::is_regular_file(file))
        throw TolvarExpress::Abstractions::ContentNotFoundException(key);
      bytes = Bytes(ReadFileText(file));
    }
    TolvarExpress::Abstractions::EnsureWithinByteLimit(key, static_cast<std::int64_t>(bytes.size()), max_bytes);
    return bytes;
  }

  using TolvarExpress::Abstractions::IContentSource::DownloadToFile;
  void DownloadToFile(const std::string&, const fs::path&, const std::optional<std::string>&,
                      TolvarExpress::Abstractions::ByteLimit, const TolvarExpress::Abstractions::ContentProgressSink&,
                      std::stop_token) override {
    throw TolvarExpress::Core::InvalidOperationException("not used by the package path");
  }

 private:
  fs::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::byte>> objects_;
  std::map<std::string, std::deque<std::exception_ptr>> failures_;
  std::map<std::string, int> requests_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
};

// Writes a file with exact permission bits, creating its folders.
inline void PutFile(const fs::path& path, std::string_view bytes, unsigned mode = 0644) {
  fs::create_directories(path.parent_path());
  WriteFileText(path, bytes);
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Small chunks, so that a test file of a few KiB spans several of them.
inline TolvarExpress::Chunking::ChunkerOptions SmallChunks() { return {256, 1024, 4096}; }

// Packs the folder as a package and publishes it into the content folder;
// returns its reference in a release.
inline TolvarExpress::Manifests::PackageRef PublishPackage(const fs::path& content, const fs::path& folder,
                                                          const std::string& name, const std::string& version,
                                                          const std::string& target_root,
                                                          std::vector<std::string> deps = {}) {
  auto packed = TolvarExpress::Publishing::Packager::Pack(folder, name, version, target_root, std::nullopt,
                                                          SmallChunks(), 0);
  TolvarExpress::Publishing::CdnPublisher publisher(content);
  TolvarExpress::Manifests::PackageRef ref;
  ref.Name = name;
  ref.Version = version;
  ref.Deps = std::move(deps);
  ref.Manifest = publisher.PublishPackage(packed);
  return ref;
}

inline TolvarExpress::Manifests::ReleaseManifest Release(std::int64_t seq,
                                                         std::vector<TolvarExpress::Manifests::PackageRef> packages,
                                                         std::string channel = "stable") {
  TolvarExpress::Manifests::ReleaseManifest release;
  release.Channel = std::move(channel);
  release.ReleaseSeq = seq;
  release.ReleaseId = "r" + std::to_string(seq);
  release.Packages = std::move(packages);
  return release;
}

inline std::string Edited(std::string text, std::size_t at, std::string_view with) {
  text.replace(at, with.size(), with);
  return text;
}

// Release 1: one package "app" under "app". Release 2: three scattered edits,
// one file removed, one added in new folders, and a new package "plugin" under
// a new target root.
inline void WriteApp(const fs::path& folder, int release) {
  const std::string tool = TolvarTest::PatternBytes(9000, 1);
  const std::string big = TolvarTest::PatternBytes(40000, 2);
  PutFile(folder / "docs/readme.txt", TolvarTest::PatternBytes(3000, 3));
  if (release == 1) {
    PutFile(folder / "bin/tool", tool, 0755);
    PutFile(folder / "data/big.bin", big);
    PutFile(folder / "data/old.txt", "old data\n");
  } else {
    PutFile(folder / "bin/tool", Edited(tool, 4500, "edited"), 0755);
    PutFile(folder / "data/big.bin", Edited(Edited(big, 100, "one"), 30000, "two"));
    PutFile(folder / "data/new/deep/added.txt", TolvarTest::PatternBytes(5000, 4));
  }
}

inline void WritePlugin(const fs::path& folder) { PutFile(folder / "p.bin", TolvarTest::PatternBytes(7000, 5), 0755); }

inline std::set<std::string> ChunksOf(const fs::path& content, const TolvarExpress::Manifests::PackageRef& ref) {
  auto manifest = TolvarExpress::Manifests::TolvarJson::Deserialize<TolvarExpress::Manifests::PackageManifest>(TolvarTest::ReadFileText(content / ref.Manifest.Key));
  std::set<std::string> hashes;
  for (const auto& chunk : manifest->Chunks) hashes.insert(chunk.Hash);
  return hashes;
}

// The tree that the given (target root, source folder) packages make under an install root.
inline TolvarTest::TreeSnapshot PackagesTree(const std::vector<std::pair<std::string, fs::path>>& packages) {
  TempDir reference;
  for (const auto& [target_root, folder] : packages) {
    fs::create_directories(reference / target_root);
    fs::copy(folder, reference / target_root, fs::copy_options::recursive);
  }
  return TolvarTest::SnapshotTree(reference.Path());
}

// What an update from the tree `before` to a release whose files make
// `release` leaves: the release's files, and every folder of `before` where
// the release puts no file (at that path or above it), with its mode as it
// was. Folders are never the update's to remove.
inline TolvarTest::TreeSnapshot WithFoldersThatStay(TolvarTest::TreeSnapshot release,
                                                    const TolvarTest::TreeSnapshot& before) {
  using Kind = TolvarTest::TreeEntry::Kind;
  for (const auto& [path, entry] : before) {
    if (entry.Type != Kind::Folder) continue;
    bool replaced = false;
    for (std::string at = path;;) {
      const auto there = release.find(at);
      if (there != release.end() && there->second.Type != Kind::Folder) replaced = true;
      const std::size_t slash = at.rfind('/');
      if (replaced || slash == std::string::npos) break;
      at.resize(slash);
    }
    if (!replaced) release[path] = entry;
  }
  return release;
}

// Releases 1 and 2, packed and published once (per test suite).
struct Published {
  TempDir dir;
  const fs::path content = dir / "content";
  TolvarExpress::Manifests::PackageRef app1, app2, plugin2;

  Published() {
    WriteApp(dir / "src1/app", 1);
    WriteApp(dir / "src2/app", 2);
    WritePlugin(dir / "src2/plugin");
    app1 = PublishPackage(content, dir / "src1/app", "app", "1.0.0", "app");
    app2 = PublishPackage(content, dir / "src2/app", "app", "2.0.0", "app");
    plugin2 = PublishPackage(content, dir / "src2/plugin", "plugin", "2.0.0", "plugins/p");
  }

  TolvarExpress::Manifests::ReleaseManifest Release1() const { return Release(1, {app1}); }
  TolvarExpress::Manifests::ReleaseManifest Release2() const { return Release(2, {app2, plugin2}); }
  // The installed files of release 1 or 2.
  TolvarTest::TreeSnapshot Tree(int release) const {
    if (release == 1) return PackagesTree({{"app", dir / "src1/app"}});
    return PackagesTree({{"app", dir / "src2/app"}, {"plugins/p", dir / "src2/plugin"}});
  }
};

}  // namespace TolvarTest::Update
