// Reading a large package manifest (about 5 MB: 8,000 files, 20,000 chunks)
// with the document reader, against RapidJSON tokenising the same text with no
// work per token (the floor any reader built on it can reach), in one run.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "engine/manifests/json_value.hpp"
#include "engine/manifests/tolvar_json.hpp"

namespace {

using namespace TolvarExpress::Manifests;

constexpr int kFiles = 8000;
constexpr int kChunks = 20000;

std::string Hex64(unsigned seed) {
  // Deterministic 64-digit lower-case hex text that differs per seed.
  std::string text;
  unsigned x = seed * 2654435761u + 12345u;
  for (int i = 0; i < 64; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    text.push_back("0123456789abcdef"[x & 15u]);
  }
  return text;
}

PackageManifest MakeManifest() {
  PackageManifest manifest{1, "desktop-app", "4.12.0-beta.3+build.77", "app", {}, {}, {}};
  manifest.Chunks.reserve(kChunks);
  for (int c = 0; c < kChunks; ++c) {
    manifest.Chunks.push_back(ChunkEntry{Hex64(static_cast<unsigned>(c)), 32768 + (c * 7919) % 98304});
  }
  // The chunks are dealt out to the files in order: 2 or 3 whole-chunk
  // regions per file, as the packer writes them for large files.
  manifest.Files.reserve(kFiles);
  int next_chunk = 0;
  for (int f = 0; f < kFiles; ++f) {
    FileEntry file{fmt::format("lib/module-{:03}/component_{:05}.bin", f % 97, f),
                   Hex64(static_cast<unsigned>(f + 1000000)), 0, {}, false};
    const int regions = (f % 2 == 0) ? 3 : 2;
    for (int r = 0; r < regions && next_chunk < kChunks; ++r, ++next_chunk) {
      const ChunkEntry& chunk = manifest.Chunks[static_cast<std::size_t>(next_chunk)];
      file.Regions.push_back(RegionEntry{chunk.Hash, 0, chunk.Size});
      file.Size += chunk.Size;
    }
    manifest.Files.push_back(std::move(file));
  }
  manifest.Hooks.push_back(HookDef{"version", std::string(TextHookKind), std::string(VersionQuery),
                                   std::nullopt, "VERSION"});
  return manifest;
}

const std::string& ManifestText() {
  static const std::string text = TolvarJson::Serialize(MakeManifest());
  return text;
}

void BM_DeserializePackageManifest(benchmark::State& state) {
  const std::string& text = ManifestText();
  for (auto _ : state) {
    auto manifest = TolvarJson::Deserialize<PackageManifest>(text);
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DeserializePackageManifest)->Unit(benchmark::kMillisecond);

// The document tree alone (the first half of Deserialize).
void BM_ParseJsonTree(benchmark::State& state) {
  const std::string& text = ManifestText();
  for (auto _ : state) {
    JsonValue tree = ParseJson(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJsonTree)->Unit(benchmark::kMillisecond);

// RapidJSON's reader with the same flags and a handler that does nothing.
void BM_RapidJsonTokenize(benchmark::State& state) {
  const std::string& text = ManifestText();
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  for (auto _ : state) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    rapidjson::BaseReaderHandler<> handler;
    auto result = reader.Parse<kFlags>(stream, handler);
    if (result.IsError()) state.SkipWithError("tokenising failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RapidJsonTokenize)->Unit(benchmark::kMillisecond);

void BM_SerializePackageManifest(benchmark::State& state) {
  const PackageManifest manifest = MakeManifest();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = TolvarJson::Serialize(manifest);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_SerializePackageManifest)->Unit(benchmark::kMillisecond);

// A received configuration manifest whose channel map holds N distinct keys:
// it is read before its signature can be checked, so reading must stay near
// linear in the number of keys (the item rate stays nearly flat as N grows).
void BM_DeserializeLargeChannelMap(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  std::string text = R"({"schemaVersion":1,"mirrors":[],"channels":{)";
  for (int i = 0; i < keys; ++i) text += fmt::format(R"({}"channel-{}":"channel-{}/release.json")", i ? "," : "", i, i);
  text += R"(},"publicKeys":[],"minBootstrapper":"0.0.0"})";
  for (auto _ : state) {
    auto config = TolvarJson::Deserialize<ConfigManifest>(text);
    benchmark::DoNotOptimize(config);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * keys);
}
BENCHMARK(BM_DeserializeLargeChannelMap)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
