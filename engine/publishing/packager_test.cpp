/*
 * Packs folders built in temporary directories and checks the manifest and chunk map that come
 * back. The tests write files, call Packager with a chosen threshold and chunker options, then
 * compare regions, hashes and order with values worked out here from the same bytes. Rebuild turns
 * a file's regions back into its content, and ExpectConsistentChunks ties the manifest's chunk
 * list to the chunk map; the threshold test applies both to each packing. Random content comes
 * from generators with fixed seeds, so a failing run can be repeated on the same bytes.
 */
#include "engine/publishing/packager.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Publishing {
namespace {

namespace stdfs = std::filesystem;
using Chunking::ChunkerOptions;
using Manifests::FileEntry;
using Manifests::RegionEntry;
using TolvarTest::TempDir;
using TolvarTest::WriteFileText;

// Keeps the low eight bits of one generator step per byte, so zero bytes can occur. The generator
// is passed by reference: calls continue one sequence, and a file's content depends on what was
// drawn before it.
std::string RandomText(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Expected hashes come from the engine's own hasher, so the tests check which bytes were hashed,
// not the digest algorithm.
std::string HashOf(std::string_view text) { return Crypto::Sha256Hasher::HashHex(text); }

// The file as the package path rebuilds it: its regions' pieces in order.
std::string Rebuild(const PackedPackage& packed, const FileEntry& file) {
  std::string out;
  for (const auto& region : file.Regions) {
    auto it = packed.Chunks->find(region.Chunk);
    // ADD_FAILURE records the failure but does not leave the function, and the ASSERT macros
    // cannot be used where a value is returned. The second test therefore stops before the end
    // iterator is dereferenced and returns the part built so far.
    if (it == packed.Chunks->end()) ADD_FAILURE() << "no chunk " << region.Chunk;
    if (it == packed.Chunks->end()) return out;
    const auto& chunk = it->second;
    EXPECT_GE(region.Offset, 0);
    // The bound is inclusive, because a region may end exactly where its chunk ends: offset 30
    // plus length 30 in a chunk of 60 bytes.
    EXPECT_LE(static_cast<std::size_t>(region.Offset) + static_cast<std::size_t>(region.Length), chunk.size());
    auto piece = std::span(chunk).subspan(region.Offset, region.Length);
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  return out;
}

// Since each listed hash is new and is found in the map, equal counts at the end also rule out a
// chunk in the map that the manifest omits. ASSERT_NE returns from this helper only; the calling
// test goes on.
void ExpectConsistentChunks(const PackedPackage& packed) {
  std::set<std::string> listed;
  for (const auto& entry : packed.Manifest.Chunks) {
    EXPECT_TRUE(listed.insert(entry.Hash).second) << "listed twice: " << entry.Hash;
    auto it = packed.Chunks->find(entry.Hash);
    ASSERT_NE(it, packed.Chunks->end());
    EXPECT_EQ(static_cast<std::size_t>(entry.Size), it->second.size());
    EXPECT_EQ(Crypto::Sha256Hasher::HashHex(it->second), entry.Hash);
  }
  EXPECT_EQ(listed.size(), packed.Chunks->size());
}

TEST(PackagerTest, RegionsRebuildEveryFileForAnyThreshold) {
  TempDir dir;
  std::mt19937_64 rng(7);
  std::map<std::string, std::string> files;
  // The sizes sit on and beside the thresholds tried below: 63 to 65 around 64, and 999 to 1001
  // around 1000. Size 0 occurs twice, so two files share the empty content.
  const std::size_t sizes[] = {0, 1, 2, 63, 64, 65, 300, 999, 1000, 1001, 4096, 20000, 70000, 0, 5, 150000};
  int n = 0;
  for (std::size_t size : sizes) {
    // The remainder of n by 3 picks the folder: f0 lies in the root, sub/f1 one level down,
    // sub/deeper/f2 two levels down. The last file, of 150000 bytes, is in the root because 15 % 3
    // is 0, and the copy below relies on that key.
    std::string path = (n % 3 == 0 ? "" : n % 3 == 1 ? "sub/" : "sub/deeper/") + std::string("f") + std::to_string(n);
    files[path] = RandomText(size, rng);
    ++n;
  }
  files["copy-of-f15"] = files["f15"];  // duplicated content is stored once
  for (const auto& [path, bytes] : files) WriteFileText(dir / path, bytes);

  // With -1 and 0 even empty files are chunked on their own; 1 leaves just the empty files to the
  // shared buffer; 1 << 30 exceeds every size here, so the whole folder goes through the buffer.
  for (int threshold : {-1, 0, 1, 64, 1000, 5000, 1 << 30}) {
    SCOPED_TRACE(testing::Message() << "threshold " << threshold);
    auto packed = Packager::Pack(dir.Path(), "app", "1.2.3", "app", std::nullopt, ChunkerOptions(64, 256, 1024),
                                 threshold);
    // The counts must agree before the loop, since expected advances once per manifest file and
    // would otherwise run past the end of the map.
    ASSERT_EQ(packed.Manifest.Files.size(), files.size());
    ExpectConsistentChunks(packed);
    // The map iterates in std::string order, so walking it in step with the manifest also checks
    // the sorting: copy-of-f15, f0, f12, f15, f3 and so on.
    auto expected = files.begin();
    for (const auto& file : packed.Manifest.Files) {
      ASSERT_EQ(file.Path, expected->first);  // ordered by path
      EXPECT_EQ(Rebuild(packed, file), expected->second) << file.Path;
      EXPECT_EQ(file.Hash, HashOf(expected->second));
      EXPECT_EQ(file.Size, static_cast<std::int64_t>(expected->second.size()));
      EXPECT_FALSE(file.Exec);
      ++expected;
    }
  }
}

TEST(PackagerTest, ManifestFields) {
  TempDir dir;
  WriteFileText(dir / "a.txt", "hello");
  Manifests::HookDef hook{"h1", "text", "{version}", std::nullopt, "v.txt", false};
  auto packed = Packager::Pack(dir.Path(), "core", "2.0.0", "bin/core", std::vector{hook}, std::nullopt, 100);
  EXPECT_EQ(packed.Manifest.SchemaVersion, 1);
  EXPECT_EQ(packed.Manifest.Name, "core");
  EXPECT_EQ(packed.Manifest.Version, "2.0.0");
  EXPECT_EQ(packed.Manifest.TargetRoot, "bin/core");
  // The hook must come back with {version} still in its text: packing does not fill in the
  // placeholder.
  EXPECT_EQ(packed.Manifest.Hooks, std::vector{hook});
  EXPECT_TRUE(Packager::Pack(dir.Path(), "core", "2.0.0", "x", std::nullopt, std::nullopt, 100).Manifest.Hooks.empty());

  // A folder without files still packs, to a manifest with empty lists; the missing folder further
  // down raises instead.
  TempDir empty;
  auto nothing = Packager::Pack(empty.Path(), "n", "1.0.0", "n", std::nullopt, std::nullopt, 100);
  EXPECT_TRUE(nothing.Manifest.Files.empty());
  EXPECT_TRUE(nothing.Manifest.Chunks.empty());
  EXPECT_TRUE(nothing.Chunks->empty());

  EXPECT_THROW(Packager::Pack(dir / "missing", "n", "1", "n", std::nullopt, std::nullopt, 1),
               Core::FileNotFoundException);
}

TEST(PackagerTest, ThreeSmallFilesShareOneChunk) {
  TempDir dir;
  WriteFileText(dir / "a", std::string(10, 'a'));
  WriteFileText(dir / "b", std::string(20, 'b'));
  WriteFileText(dir / "c", std::string(30, 'c'));
  // All three sizes are below 1000, so the files form one 60-byte buffer in path order, which the
  // default options leave in one chunk. Each offset is the sum of the sizes before it: 0, 10, then
  // 10 + 20 = 30.
  auto packed = Packager::Pack(dir.Path(), "p", "1.0.0", "p", std::nullopt, std::nullopt, 1000);
  ASSERT_EQ(packed.Manifest.Chunks.size(), 1u);
  const auto& chunk = packed.Manifest.Chunks[0];
  EXPECT_EQ(chunk.Size, 60);
  EXPECT_EQ(chunk.Hash, HashOf(std::string(10, 'a') + std::string(20, 'b') + std::string(30, 'c')));
  const auto& f = packed.Manifest.Files;
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].Regions, (std::vector<RegionEntry>{{chunk.Hash, 0, 10}}));
  EXPECT_EQ(f[1].Regions, (std::vector<RegionEntry>{{chunk.Hash, 10, 20}}));
  EXPECT_EQ(f[2].Regions, (std::vector<RegionEntry>{{chunk.Hash, 30, 30}}));
}

TEST(PackagerTest, SmallFilesAtAndAcrossChunkBoundaries) {
  // Min 4, Max 4: the small-file buffer is cut every 4 bytes exactly.
  const ChunkerOptions fours(4, 4, 4);
  // The leading digits fix the path order, and with it each file's place in the buffer.
  TempDir dir;
  WriteFileText(dir / "1-abc", "abc");     // [0, 3)
  WriteFileText(dir / "2-defg", "defg");   // [3, 7): straddles the cut at 4
  WriteFileText(dir / "3-empty", "");      // at 7, inside chunk [4, 8)
  WriteFileText(dir / "4-h", "h");         // [7, 8)
  WriteFileText(dir / "5-empty", "");      // at 8, on the cut
  WriteFileText(dir / "6-ij", "ij");       // [8, 10)
  WriteFileText(dir / "7-empty", "");      // at 10, the end of the buffer
  auto packed = Packager::Pack(dir.Path(), "p", "1.0.0", "p", std::nullopt, fours, 100);
  const std::string c0 = HashOf("abcd"), c1 = HashOf("efgh"), c2 = HashOf("ij");
  ASSERT_EQ(packed.Manifest.Chunks.size(), 3u);
  EXPECT_EQ(packed.Manifest.Chunks[0].Hash, c0);
  EXPECT_EQ(packed.Manifest.Chunks[2].Hash, c2);
  // The buffer is abcdefghij. The second file takes the last byte of c0 and the first three of c1.
  // An empty file strictly inside a chunk gets one region of length 0, as at position 7, which is
  // offset 3 in c1; one at a cut or at the end of the buffer gets no region.
  const std::vector<std::vector<RegionEntry>> expected = {
      {{c0, 0, 3}}, {{c0, 3, 1}, {c1, 0, 3}}, {{c1, 3, 0}}, {{c1, 3, 1}}, {}, {{c2, 0, 2}}, {},
  };
  ASSERT_EQ(packed.Manifest.Files.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(packed.Manifest.Files[i].Regions, expected[i]) << packed.Manifest.Files[i].Path;
}

TEST(PackagerTest, LargeFilesChunkAloneAndComeFirst) {
  TempDir dir;
  std::mt19937_64 rng(3);
  std::string big = RandomText(5000, rng);
  WriteFileText(dir / "z-small", "tiny");
  WriteFileText(dir / "big1", big);
  WriteFileText(dir / "sub/big2", big);
  // At threshold 1000 the two 5000-byte files are chunked alone, and the buffer holds only "tiny".
  // The second big file adds no chunk, so the count expected below is one file's regions plus one,
  // given that no chunk repeats within the random bytes.
  auto packed = Packager::Pack(dir.Path(), "p", "1.0.0", "p", std::nullopt, ChunkerOptions(64, 256, 1024), 1000);
  const auto& files = packed.Manifest.Files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Path, "big1");
  EXPECT_EQ(files[1].Path, "sub/big2");
  EXPECT_EQ(files[2].Path, "z-small");
  // Identical large files: the same regions, each covering a whole chunk.
  EXPECT_EQ(files[0].Regions, files[1].Regions);
  for (const auto& r : files[0].Regions) EXPECT_EQ(r.Offset, 0);
  // The small-file buffer's chunk is produced last.
  EXPECT_EQ(packed.Manifest.Chunks.size(), files[0].Regions.size() + 1);
  EXPECT_EQ(packed.Manifest.Chunks.back().Hash, HashOf("tiny"));
}

TEST(PackagerTest, RecordsTheOwnerExecuteBit) {
  TempDir dir;
  std::mt19937_64 rng(9);
  WriteFileText(dir / "bin/tool", RandomText(3000, rng));  // large
  WriteFileText(dir / "bin/run.sh", "#!/bin/sh\n");        // small
  WriteFileText(dir / "data.txt", "data");
  WriteFileText(dir / "group-only", "g");
  // The bit is set on one large and one small file, as the two sizes are packed differently. The
  // group-only file gets the other execute bits but not the owner's, and must be recorded as not
  // executable.
  stdfs::permissions(dir / "bin/tool", stdfs::perms::owner_exec, stdfs::perm_options::add);
  stdfs::permissions(dir / "bin/run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
  stdfs::permissions(dir / "group-only", stdfs::perms::group_exec | stdfs::perms::others_exec,
                     stdfs::perm_options::add);
  auto packed = Packager::Pack(dir.Path(), "p", "1.0.0", "p", std::nullopt, ChunkerOptions(64, 256, 1024), 100);
  std::map<std::string, bool> exec;
  for (const auto& f : packed.Manifest.Files) exec[f.Path] = f.Exec;
  EXPECT_EQ(exec, (std::map<std::string, bool>{
                      {"bin/run.sh", true}, {"bin/tool", true}, {"data.txt", false}, {"group-only", false}}));
}

TEST(PackagerTest, EnumerationIsSortedAndFollowsFileLinksOnly) {
  TempDir dir;
  WriteFileText(dir / "b/x", "1");
  WriteFileText(dir / "a", "2");
  WriteFileText(dir / "B", "3");
  WriteFileText(dir / "outside/target", "4");
  stdfs::create_symlink(dir / "a", dir / "c-link");
  // An empty folder leaves no trace in the list.
  stdfs::create_directories(dir / "root");
  // The linked folder is neither entered nor listed, so target appears once, under outside/.
  stdfs::create_symlink(dir / "outside", dir / "b/linked-folder");
  auto files = Packager::EnumerateFilesStable(dir.Path());
  std::vector<std::string> names;
  // The prefix is removed lexically because std::filesystem::relative would resolve symbolic links
  // and turn c-link into a.
  for (const auto& f : files) names.push_back(f.lexically_relative(dir.Path()).generic_string());
  // The order goes by byte value, which puts the upper-case B before a.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b/x", "c-link", "outside/target"}));
}

TEST(PackagerTest, BackslashInANameIsRefused) {
  TempDir dir;
  // On a POSIX file system the backslash is an ordinary name character, so this makes one file in
  // the root, not a file b in a folder a.
  WriteFileText(dir / "a\\b", "x");
  EXPECT_THROW(Packager::Pack(dir.Path(), "p", "1", "p", std::nullopt, std::nullopt, 10), Core::ArgumentException);
}

}  // namespace
}  // namespace TolvarExpress::Publishing
