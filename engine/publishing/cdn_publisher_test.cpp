#include "engine/publishing/cdn_publisher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/chunking/chunk_codec.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/fs/atomic_file.hpp"
#include "engine/manifests/tolvar_json.hpp"
#include "engine/publishing/cdn_index.hpp"
#include "engine/publishing/cdn_keys.hpp"
#include "engine/publishing/config_builder.hpp"
#include "test-support/one_gzip_member.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/word_text.hpp"

extern char** environ;

namespace TolvarExpress::Publishing {
namespace {

namespace stdfs = std::filesystem;
using Chunking::ChunkerOptions;
using TolvarTest::ReadFileText;
using TolvarTest::TempDir;
using TolvarTest::WriteFileText;

const ChunkerOptions kSmallChunks(512, 2048, 8192);

std::string RandomText(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

bool IsHash(const std::string& name) {
  return name.size() == 64 &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct ChunkTree {
  std::map<std::string, ino_t> chunks;  // hash to inode
  std::vector<std::string> others;      // anything that is not a chunk named by its hash
};

// Every file under chunks/: a chunk must sit in the folder of its first two
// digits and decode to the hash it is named by; anything else is listed.
ChunkTree InspectChunks(const stdfs::path& root) {
  ChunkTree tree;
  const stdfs::path chunks = root / "chunks";
  if (!stdfs::exists(chunks)) return tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(chunks)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (!IsHash(name)) {
      tree.others.push_back(entry.path().lexically_relative(root).string());
      continue;
    }
    EXPECT_EQ(entry.path().parent_path().filename().string(), name.substr(0, 2));
    std::string stored = ReadFileText(entry.path());
    std::vector<std::byte> plaintext;
    EXPECT_NO_THROW(plaintext = Chunking::ChunkCodec::Decode(AsBytes(stored))) << name;
    EXPECT_EQ(Crypto::Sha256Hasher::HashHex(plaintext), name) << "chunk content differs from its name";
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    tree.chunks[name] = st.st_ino;
  }
  return tree;
}

void WriteSourceTree(const stdfs::path& dir, std::size_t big_bytes) {
  WriteFileText(dir / "bin/app", RandomText(big_bytes, 1));
  WriteFileText(dir / "lib/data.bin", RandomText(big_bytes / 3, 2) + std::string(50000, 'z'));
  for (int i = 0; i < 20; ++i) WriteFileText(dir / ("res/" + std::to_string(i) + ".txt"), RandomText(100 + 37 * i, 3 + i));
}

TEST(CdnPublisherTest, PublishingTwiceWritesEachChunkOnce) {
  TempDir src, out;
  WriteSourceTree(src.Path(), 200000);
  auto packed = Packager::Pack(src.Path(), "app", "1.0.0", "app", std::nullopt, kSmallChunks, 4096);
  CdnPublisher publisher(out / "site");

  auto first = publisher.PublishPackage(packed);
  auto tree = InspectChunks(publisher.Root());
  EXPECT_EQ(tree.chunks.size(), packed.Chunks->size());
  EXPECT_TRUE(tree.others.empty());

  // The manifest reference names exactly the stored bytes.
  EXPECT_EQ(first.Key, CdnKeys::PackageManifest("app", "1.0.0"));
  std::string stored_manifest = ReadFileText(publisher.Root() / "app/1.0.0/manifest.json");
  EXPECT_EQ(stored_manifest, Manifests::TolvarJson::Serialize(packed.Manifest));
  EXPECT_EQ(first.Hash, Crypto::Sha256Hasher::HashHex(stored_manifest));
  EXPECT_EQ(first.Size, static_cast<std::int64_t>(stored_manifest.size()));

  auto second = CdnPublisher(out / "site").PublishPackage(packed);
  EXPECT_EQ(second, first);
  EXPECT_EQ(InspectChunks(publisher.Root()).chunks, tree.chunks);  // same files: none rewritten

  // A second version sharing most content adds only its new chunks.
  WriteFileText(src / "res/0.txt", "changed");
  auto v2 = Packager::Pack(src.Path(), "app", "1.1.0", "app", std::nullopt, kSmallChunks, 4096);
  publisher.PublishPackage(v2);
  std::set<std::string> all;
  for (const auto& [hash, bytes] : *packed.Chunks) all.insert(hash);
  for (const auto& [hash, bytes] : *v2.Chunks) all.insert(hash);
  auto after = InspectChunks(publisher.Root());
  EXPECT_EQ(after.chunks.size(), all.size());
  for (const auto& [hash, inode] : tree.chunks) EXPECT_EQ(after.chunks[hash], inode);
}

// Files under root with their bytes.
std::map<std::string, std::string> TreeOf(const stdfs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = ReadFileText(entry.path());
  return files;
}

// Packed while it is published, on any number of encoder threads, a package
// leaves exactly the objects of packing first and publishing after; a chunk
// that cannot be stored fails the publish before its manifest is written.
TEST(CdnPublisherTest, PackingWhilePublishingLeavesTheSameTree) {
  TempDir src, out;
  WriteSourceTree(src.Path(), 60000);
  auto pack = [&](const ChunkSink& sink) {
    return Packager::PackStreaming(src.Path(), "app", "1.0.0", "app", std::nullopt, kSmallChunks, 4096, sink);
  };
  const auto packed = Packager::Pack(src.Path(), "app", "1.0.0", "app", std::nullopt, kSmallChunks, 4096);
  CdnPublisher reference(out / "reference", 1);
  const auto reference_ref = reference.PublishPackage(packed);
  const auto expected = TreeOf(reference.Root());

  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    CdnPublisher publisher(out / ("site" + std::to_string(threads)), threads);
    EXPECT_EQ(publisher.PublishPackage(pack), reference_ref);
    EXPECT_EQ(TreeOf(publisher.Root()), expected);
  }

  // A folder where the last chunk's object should go: that chunk cannot be stored.
  CdnPublisher blocked(out / "blocked", 4);
  stdfs::create_directories(blocked.PathFor(CdnKeys::Chunk(packed.Manifest.Chunks.back().Hash)) / "x");
  EXPECT_THROW(blocked.PublishPackage(pack), Core::IOException);
  EXPECT_FALSE(stdfs::exists(blocked.Root() / CdnKeys::PackageManifest("app", "1.0.0")));
}

// A reader that inflates a stored chunk's payload as one gzip member, to the
// member's end, gets the whole plaintext: large chunks of the default chunk
// sizes, compressed in blocks on several threads, included. The tree is the
// same byte for byte however many threads encoded it.
TEST(CdnPublisherTest, EveryStoredChunkIsOneGzipMemberOnAnyThreads) {
  TempDir src, out;
  WriteFileText(src / "big/words.txt", TolvarTest::WordText(48 << 20, 1));
  WriteFileText(src / "small/words.txt", TolvarTest::WordText(300000, 2));
  const auto packed = Packager::Pack(src.Path(), "app", "1.0.0", "app", std::nullopt, std::nullopt, 1 << 20);

  CdnPublisher one(out / "one", 1);
  one.PublishPackage(packed);
  const auto tree = TreeOf(one.Root());
  std::size_t gzip_chunks = 0, largest = 0;
  for (const auto& [path, stored] : tree) {
    if (!path.starts_with("chunks/")) continue;
    SCOPED_TRACE(path);
    const std::string hash = stdfs::path(path).filename().string();
    const auto& plaintext = packed.Chunks->at(hash);
    largest = std::max(largest, plaintext.size());
    ASSERT_FALSE(stored.empty());
    if (stored[0] != '\x01') continue;
    ++gzip_chunks;
    auto inflated = TolvarTest::InflateOneGzipMember(AsBytes(stored).subspan(1), plaintext.size());
    EXPECT_EQ(inflated.Problem, "");
    EXPECT_EQ(Crypto::Sha256Hasher::HashHex(inflated.Plaintext), hash);
  }
  EXPECT_EQ(gzip_chunks, packed.Chunks->size());
  EXPECT_GE(largest, std::size_t{5} << 20);

  CdnPublisher eight(out / "eight", 8);
  eight.PublishPackage(packed);
  EXPECT_TRUE(TreeOf(eight.Root()) == tree);
}

// While a package is packed and published, the chunks waiting for their
// stored form hold memory: however many threads encode, their buffers stay
// within the budget in bytes, and a chunk whose buffer alone exceeds it is
// taken only once no other one is held. Every chunk is stored whole.
TEST(CdnPublisherTest, ChunksInFlightStayWithinTheBufferBudget) {
  TempDir out;
  // Large enough that compressing one takes far longer than handing one over.
  constexpr std::size_t kChunk = 2 << 20;
  // Room for two chunks' buffers (plaintext and stored form) but not three.
  const std::size_t budget = 3 * Chunking::ChunkCodec::InBuffer(kChunk).Size() - 1;
  std::vector<std::string> chunks;
  for (std::uint64_t i = 0; i < 16; ++i) {
    chunks.push_back(i % 3 == 0 ? std::string(kChunk, static_cast<char>('a' + i)) : RandomText(kChunk, 100 + i));
  }
  const std::string big = RandomText(5 * kChunk, 99);  // needs more than the whole budget
  chunks.insert(chunks.begin() + 8, big);
  std::vector<std::string> hashes;
  for (const auto& chunk : chunks) hashes.push_back(Crypto::Sha256Hasher::HashHex(chunk));

  CdnPublisher publisher(out / "site", 8, budget);
  // A chunk holds its buffer until its stored form is written, to its
  // temporary sibling first: one with neither that nor its object holds it.
  // The sibling is looked for before the object, since it becomes the object.
  auto written = [&](std::size_t chunk) {
    const stdfs::path object = publisher.Root() / CdnKeys::Chunk(hashes[chunk]);
    const std::string temporary = object.filename().string() + std::string(Fs::AtomicFile::TempFileInfix);
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(object.parent_path(), ec))
      if (entry.path().filename().string().starts_with(temporary)) return true;
    return stdfs::exists(object);
  };
  std::size_t most_pending = 0;
  publisher.PublishPackage([&](const ChunkSink& sink) {
    Manifests::PackageManifest manifest;
    manifest.Name = "app";
    manifest.Version = "1.0.0";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      sink(hashes[i], AsBytes(chunks[i]));
      manifest.Chunks.push_back(Manifests::ChunkEntry{hashes[i], static_cast<std::int32_t>(chunks[i].size())});
      // This one and at most one before it hold buffers.
      std::size_t pending = 0;
      for (std::size_t j = 0; j <= i; ++j) pending += written(j) ? 0 : 1;
      most_pending = std::max(most_pending, pending);
      EXPECT_LE(pending, 2u) << "after chunk " << i;
      if (chunks[i] == big) {
        for (std::size_t j = 0; j < i; ++j) EXPECT_TRUE(written(j)) << "chunk " << j << " beside the big one";
      }
    }
    return manifest;
  });
  EXPECT_GE(most_pending, 1u);
  auto tree = InspectChunks(publisher.Root());
  EXPECT_EQ(tree.chunks.size(), chunks.size());
  EXPECT_TRUE(tree.others.empty());
}

TEST(CdnPublisherTest, LaysOutManifestsAndArtifactsByKey) {
  TempDir out;
  CdnPublisher publisher(out / "a/b/site");
  EXPECT_TRUE(stdfs::is_directory(out / "a/b/site"));
  EXPECT_EQ(publisher.Root(), out / "a/b/site");

  Manifests::ReleaseManifest release;
  release.Channel = "beta";
  release.ReleaseSeq = 7;
  publisher.PublishRelease(release);
  Manifests::BootstrapperManifest boot;
  boot.Channel = "beta";
  boot.Version = "2.0.0";
  publisher.PublishBootstrapperManifest(boot);
  auto config = ConfigBuilder::BuildConfig(Manifests::TolvarProjectConfig{});
  publisher.PublishConfig(config);
  std::string app = RandomText(5000, 4), bootstrapper = RandomText(3000, 5);
  auto app_ref = publisher.PublishMacApp("3.1.0", AsBytes(app));
  auto boot_ref = publisher.PublishBootstrapper("2.0.0", AsBytes(bootstrapper));

  const stdfs::path root = publisher.Root();
  EXPECT_EQ(ReadFileText(root / CdnKeys::Release("beta")), Manifests::TolvarJson::Serialize(release));
  EXPECT_EQ(ReadFileText(root / CdnKeys::BootstrapperManifest("beta")), Manifests::TolvarJson::Serialize(boot));
  EXPECT_EQ(ReadFileText(root / std::string(CdnKeys::ConfigManifestKey)), Manifests::TolvarJson::Serialize(config));
  EXPECT_EQ(ReadFileText(root / CdnKeys::MacApp("3.1.0")), app);
  EXPECT_EQ(app_ref, (Manifests::ArtifactRef{CdnKeys::MacApp("3.1.0"), Crypto::Sha256Hasher::HashHex(app), 5000}));

  // Publishing again under the same key replaces the object.
  publisher.WriteText(CdnKeys::Release("beta"), "replaced");
  EXPECT_EQ(ReadFileText(root / CdnKeys::Release("beta")), "replaced");

  CdnIndex index(out / "a/b/site");
  EXPECT_EQ(index.RefFor(CdnKeys::Bootstrapper("2.0.0")), boot_ref);
  EXPECT_TRUE(index.Exists(CdnKeys::MacApp("3.1.0")));
  EXPECT_FALSE(index.Exists(CdnKeys::MacApp("9.9.9")));
  EXPECT_EQ(index.PathFor("x/y/z"), root / "x/y/z");
  EXPECT_FALSE(stdfs::exists(root / "x"));  // the index creates nothing
  const std::string missing = CdnKeys::Bootstrapper("0.0.1");
  try {
    index.RefFor(missing);
    FAIL() << "no error for a missing object";
  } catch (const Core::FileNotFoundException& e) {
    EXPECT_EQ(e.Message(), std::string(CdnIndex::MissingObjectMessagePrefix) + missing);
  }
}

TEST(CdnPublisherTest, KeysMustStayInsideTheFolder) {
  TempDir out;
  CdnPublisher publisher(out / "site");
  CdnIndex index(out / "site");
  for (const char* key : {"../escape", "a/../../escape", "/etc/x", "a//b", ""}) {
    EXPECT_THROW(publisher.WriteText(key, "x"), Abstractions::UnsafePathException) << key;
    EXPECT_THROW(index.PathFor(key), Abstractions::UnsafePathException) << key;
  }
  EXPECT_FALSE(stdfs::exists(out / "escape"));
}

TEST(CdnPublisherTest, TemporariesOfAnInterruptedPublishAreRemoved) {
  TempDir out;
  CdnPublisher first(out / "site");
  std::string text = "payload";
  first.WriteText("obj/a", text);
  const std::string leftover = "a" + std::string(Fs::AtomicFile::TempFileInfix) + std::string(32, 'f');
  WriteFileText(out / "site/obj" / leftover, "half");
  WriteFileText(out / "site/obj/notes.tmp-keep", "not ours");

  CdnPublisher second(out / "site");
  second.WriteText("obj/b", text);
  EXPECT_FALSE(stdfs::exists(out / "site/obj" / leftover));
  EXPECT_TRUE(stdfs::exists(out / "site/obj/notes.tmp-keep"));
  EXPECT_EQ(ReadFileText(out / "site/obj/a"), text);
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CdnPublisherTest, PublishKilledAtRandomMomentsThenRepeatedLeavesAWholeTree) {
  TempDir src, out;
  WriteSourceTree(src.Path(), 1000000);
  const std::string helper = std::string(TOLVAR_TESTHELPER_DIR) + "/cdn_publisher_testhelper";
  const std::vector<std::string> args = {helper, src.Path().string(), (out / "site").string()};

  // How long an uninterrupted publish takes here, into a scratch folder.
  auto started = std::chrono::steady_clock::now();
  int status = Wait(Spawn({helper, src.Path().string(), (out / "scratch").string()}));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  std::mt19937_64 rng(2024);
  int killed = 0;
  for (int round = 0; round < 10; ++round) {
    auto delay = std::chrono::microseconds(rng() % static_cast<std::uint64_t>(full.count() / 2 + 1));
    pid_t pid = Spawn(args);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    status = Wait(pid);
    killed += WIFSIGNALED(status) ? 1 : 0;
    // Whatever the moment, every object under a chunk key is whole.
    InspectChunks(out / "site");
  }
  EXPECT_GT(killed, 0);

  status = Wait(Spawn(args));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto tree = InspectChunks(out / "site");
  EXPECT_TRUE(tree.others.empty()) << tree.others.front();
  auto expected = InspectChunks(out / "scratch");
  EXPECT_EQ(tree.chunks.size(), expected.chunks.size());
  for (const auto& [hash, inode] : expected.chunks) EXPECT_TRUE(tree.chunks.count(hash)) << hash;
  // The repeated publish left the same bytes as an uninterrupted one.
  for (const char* key : {"app/1.0.0/manifest.json", "config.json", "bootstrapper/1.0.0/bootstrapper"})
    EXPECT_EQ(ReadFileText(out / "site" / key), ReadFileText(out / "scratch" / key)) << key;
  for (const auto& entry : stdfs::recursive_directory_iterator(out / "site"))
    EXPECT_EQ(entry.path().filename().string().find(Fs::AtomicFile::TempFileInfix), std::string::npos)
        << entry.path();
}

}  // namespace
}  // namespace TolvarExpress::Publishing
