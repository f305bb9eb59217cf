// Driver of bench/package_update_bench.sh (a delta update of a large tree
// over HTTP, next to casync); not a Google Benchmark, it has its own main.
//   package_update_bench publish FOLDER CONTENT VERSION SEQ RELEASE_JSON [MIN:AVG:MAX [THRESHOLD]]
//       packs FOLDER as package "app" while publishing it into CONTENT (chunk
//       sizes: the default ones when absent; small-file threshold: 0, every
//       file chunked on its own, when absent) and writes the release; prints
//       wall ms and peak RSS
//   package_update_bench update ROOT HOST RELEASE_JSON [PARALLELISM]
//       updates ROOT from http://HOST; prints outcome, operations, wall ms and peak RSS
//   package_update_bench new-bytes CONTENT OLD_RELEASE_JSON NEW_RELEASE_JSON
//       prints the stored bytes of what the new release adds: its package
//       manifests and the stored chunks that the old one does not have

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/content/http_client.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/publishing/cdn_publisher.hpp"
#include "engine/publishing/packager.hpp"
#include "engine/update/update_engine.hpp"
#include "test-support/temp_dir.hpp"

namespace {

using namespace TolvarExpress;
namespace fs = std::filesystem;

Manifests::ReleaseManifest ReadRelease(const std::string& path) {
  return *Manifests::TolvarJson::Deserialize<Manifests::ReleaseManifest>(TolvarTest::ReadFileText(path));
}

std::set<std::string> ChunksOf(const fs::path& content, const Manifests::ReleaseManifest& release) {
  std::set<std::string> chunks;
  for (const auto& package : release.Packages) {
    auto manifest = Manifests::TolvarJson::Deserialize<Manifests::PackageManifest>(
        TolvarTest::ReadFileText(content / package.Manifest.Key));
    for (const auto& chunk : manifest->Chunks) chunks.insert(chunk.Hash);
  }
  return chunks;
}

std::optional<Chunking::ChunkerOptions> ParseSizes(const std::string& text) {
  int min = 0, avg = 0, max = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d", &min, &avg, &max) != 3) throw std::invalid_argument("sizes: " + text);
  return Chunking::ChunkerOptions(min, avg, max);
}

void PrintTimeAndPeak(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("wall_ms=%lld peak_rss_kib=%ld\n", static_cast<long long>(ms), usage.ru_maxrss);
}

int Publish(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const auto sizes = argc > 7 ? ParseSizes(argv[7]) : std::nullopt;
  const std::int32_t threshold = argc > 8 ? std::atoi(argv[8]) : 0;
  Publishing::CdnPublisher publisher(argv[3]);
  std::size_t files = 0;
  const auto manifest_ref = publisher.PublishPackage([&](const Publishing::ChunkSink& sink) {
    auto manifest = Publishing::Packager::PackStreaming(argv[2], "app", argv[4], "app", std::nullopt, sizes,
                                                        threshold, sink);
    files = manifest.Files.size();
    return manifest;
  });
  Manifests::ReleaseManifest release;
  release.Channel = "stable";
  release.ReleaseSeq = std::atoll(argv[5]);
  release.ReleaseId = std::string("r") + argv[5];
  Manifests::PackageRef ref;
  ref.Name = "app";
  ref.Version = argv[4];
  ref.Manifest = manifest_ref;
  release.Packages.push_back(ref);
  TolvarTest::WriteFileText(argv[6], Manifests::TolvarJson::Serialize(release));
  std::printf("files=%zu ", files);
  PrintTimeAndPeak(start);
  return 0;
}

int Update(int argc, char** argv) {
  State::InstallPaths paths(argv[2], "Bootstrapper");
  State::StateStore store(paths);
  auto source = std::make_shared<Content::HttpContentSource>(argv[3], std::make_shared<Content::HttpClient>(), "http");
  Engine::UpdateEngine engine(paths, source, store, Transaction::RecoveryService(paths, store));
  Engine::UpdateOptions options;
  if (argc > 5) options.DownloadParallelism = std::atoi(argv[5]);
  const auto start = std::chrono::steady_clock::now();
  const auto result = engine.Update(ReadRelease(argv[4]), options, nullptr, {});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("outcome=%d operations=%d wall_ms=%lld peak_rss_kib=%ld parallelism=%d\n",
              static_cast<int>(result.Outcome), result.FileOperations, static_cast<long long>(ms), usage.ru_maxrss,
              options.DownloadParallelism);
  return 0;
}

int NewBytes(char** argv) {
  const fs::path content = argv[2];
  const auto old_release = ReadRelease(argv[3]);
  const auto new_release = ReadRelease(argv[4]);
  const auto old_chunks = ChunksOf(content, old_release);
  std::uintmax_t chunk_bytes = 0, manifest_bytes = 0, chunks = 0;
  for (const auto& hash : ChunksOf(content, new_release))
    if (!old_chunks.contains(hash)) {
      chunk_bytes += fs::file_size(content / Publishing::CdnKeys::Chunk(hash));
      ++chunks;
    }
  for (const auto& package : new_release.Packages) manifest_bytes += fs::file_size(content / package.Manifest.Key);
  std::printf("new_chunks=%ju new_chunk_bytes=%ju manifest_bytes=%ju total=%ju\n", chunks, chunk_bytes,
              manifest_bytes, chunk_bytes + manifest_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "publish" && argc >= 7 && argc <= 9) return Publish(argc, argv);
    if (mode == "update" && (argc == 5 || argc == 6)) return Update(argc, argv);
    if (mode == "new-bytes" && argc == 5) return NewBytes(argv);
    std::fprintf(stderr, "usage: see the top of package_update_bench.cpp\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "package_update_bench: %s\n", e.what());
    return 3;
  }
}
