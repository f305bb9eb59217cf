// Rebuilding a file from chunk regions: where each chunk comes from, what is
// refused before anything is written, and what the staged file looks like.

#include "engine/update/chunk_assembler.hpp"

#include <sys/stat.h>

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/update/update_test_fixture.hpp"

namespace {

using namespace TolvarExpress;
using namespace TolvarExpress::Engine;
using Abstractions::HashMismatchException;
using Crypto::Sha256Hasher;
using Manifests::FileEntry;
using Manifests::RegionEntry;
using TolvarTest::TempDir;
using TolvarTest::Update::FakeContentSource;
using TolvarTest::Update::PutFile;
namespace fs = std::filesystem;

// Masking with 07777 drops the file type bits and keeps the permission bits plus setuid, setgid
// and sticky. Because info starts zeroed, a failed stat marks the test failed and yields 0 instead
// of an indeterminate value.
unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class ChunkAssemblerTest : public ::testing::Test {
 protected:
  ChunkAssemblerTest() {
    // An installed file holding chunk a whole at offset 0 and chunk b whole after it.
    PutFile(installed, a + b);
    // The installed file is 5000 bytes: a fills 0 to 2999 and b fills 3000 to 4999. Chunk c gets
    // no entry here, so it can only come from the cache or a download.
    local[ha] = ChunkSource{installed.string(), 0, static_cast<std::int32_t>(a.size())};
    local[hb] = ChunkSource{installed.string(), static_cast<std::int64_t>(a.size()), static_cast<std::int32_t>(b.size())};
    for (const auto& [hash, text] : {std::pair{ha, a}, std::pair{hb, b}, std::pair{hc, c}})
      sizes[hash] = static_cast<std::int32_t>(text.size());
  }

  // The assembler takes its own copies of local and sizes, so a test must change those maps before
  // calling this. Each assembler starts with nothing proven, yet all of them share one cache
  // folder and one source, which is how a test plays a second run.
  ChunkAssembler Make() { return ChunkAssembler(source, local, sizes, (dir / "cache").string(), nullptr); }

  // Hash and size come from content, not from the regions, so passing content that differs from
  // what the regions yield produces an entry that must be refused.
  FileEntry File(std::vector<RegionEntry> regions, const std::string& content, bool exec = false) {
    return FileEntry{"bin/tool", Sha256Hasher::HashHex(content), static_cast<std::int64_t>(content.size()),
                     std::move(regions), exec};
  }

  std::string Staged(const std::string& name) { return TolvarTest::ReadFileText(staging.StagePathFor(name)); }

  // Members are initialised in declaration order, and later ones use earlier ones: installed needs
  // dir, the hashes need source and the texts, and staging needs paths. Reordering them would read
  // members before they exist.
  TempDir dir;
  const fs::path installed = dir / "root/app/data.bin";
  const std::string a = TolvarTest::PatternBytes(3000, 1);
  const std::string b = TolvarTest::PatternBytes(2000, 2);
  const std::string c = TolvarTest::PatternBytes(4000, 3);
  std::shared_ptr<FakeContentSource> source = std::make_shared<FakeContentSource>();
  const std::string ha = source->PutChunk(a);
  const std::string hb = source->PutChunk(b);
  const std::string hc = source->PutChunk(c);
  LocalChunkIndex local;
  ChunkSizes sizes;
  State::InstallPaths paths{(dir / "root").string(), "Bootstrapper"};
  Transaction::StagingArea staging{paths, "txn"};
};

TEST_F(ChunkAssemblerTest, TakesEachChunkFromTheCheapestIntactPlace) {
  ChunkAssembler assembler = Make();
  // a and b from the installed file, c downloaded once and then read from the cache.
  FileEntry file = File({{ha, 0, 3000}, {hc, 100, 50}, {hb, 10, 20}, {hc, 0, 4000}},
                        a + c.substr(100, 50) + b.substr(10, 20) + c);
  // The second region downloads all 4000 bytes of c into the cache, then copies only bytes 100 to
  // 149 from there. The third reads the installed file at 3000 + 10, and the last reuses the place
  // already recorded for c.
  assembler.Reassemble(file, staging, "0", {});
  EXPECT_EQ(Staged("0"), a + c.substr(100, 50) + b.substr(10, 20) + c);
  EXPECT_EQ(source->ChunkRequests(), 1);
  EXPECT_EQ(TolvarTest::ReadFileText(assembler.CachePath(hc)), c) << "the download is cached as plaintext";

  // Each chunk is proven once per assembler: a place that changes afterwards
  // is not proven again, and the rebuilt file's own hash refuses what it gave.
  PutFile(installed, b + a);
  // The swapped file is still 5000 bytes long, so the read of 3000 bytes succeeds, giving all of b
  // and the first 1000 bytes of a. Only the final hash comparison can catch this.
  EXPECT_THROW(assembler.Reassemble(File({{ha, 0, 3000}}, a), staging, "1", {}), HashMismatchException);
  PutFile(assembler.CachePath(hc), c.substr(0, 1000));
  try {
    assembler.Reassemble(File({{hc, 0, 4000}}, c), staging, "2", {});
    ADD_FAILURE() << "a cache file cut short after its proof was used";
  } catch (const HashMismatchException& e) {
    // Here the read hits the end of the file after 1000 of 4000 bytes, so the error carries the
    // fixed text instead of a computed hash.
    EXPECT_EQ(e.Actual(), ChunkChangedActual);
  }
  EXPECT_EQ(source->ChunkRequests(), 1);

  // The next run proves every place again: the changed installed file no
  // longer holds a and b, and the cache file cut short by an interrupted run
  // is ignored, downloaded again and overwritten.
  ChunkAssembler next_run = Make();
  next_run.Reassemble(File({{ha, 0, 3000}, {hb, 0, 2000}, {hc, 0, 4000}}, a + b + c), staging, "3", {});
  EXPECT_EQ(Staged("3"), a + b + c);
  // One earlier download plus three now: a and b were never cached while the installed file served
  // them, and the cached c is rejected by its length, 1000 against 4000, before any hashing.
  EXPECT_EQ(source->ChunkRequests(), 4);
  EXPECT_EQ(TolvarTest::ReadFileText(next_run.CachePath(hc)), c);
}

TEST_F(ChunkAssemblerTest, FilesRebuiltOnSeveralThreadsShareOneDownloadPerChunk) {
  ChunkAssembler assembler = Make();
  constexpr int Files = 8;
  // Each thread writes only its own element, so no lock is needed. The exception has to be caught
  // inside the thread, since one that escapes it would terminate the whole test program.
  std::vector<std::exception_ptr> failures(Files);
  {
    // The jthreads join when this block ends, so the checks below read failures and the staged
    // files only after every thread has finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < Files; ++i)
      threads.emplace_back([&, i] {
        try {
          // Every file takes its own stretch of c (downloaded) and of a (installed).
          const std::string text = c.substr(static_cast<std::size_t>(i) * 100, 300) + a.substr(static_cast<std::size_t>(i), 7);
          assembler.Reassemble(File({{hc, i * 100, 300}, {ha, i, 7}}, text), staging, std::to_string(i), {});
        } catch (...) {
          failures[static_cast<std::size_t>(i)] = std::current_exception();
        }
      });
  }
  for (int i = 0; i < Files; ++i) {
    EXPECT_EQ(failures[static_cast<std::size_t>(i)], nullptr) << i;
    EXPECT_EQ(Staged(std::to_string(i)), c.substr(static_cast<std::size_t>(i) * 100, 300) + a.substr(static_cast<std::size_t>(i), 7));
  }
  // All eight files need c, but the first thread to lock its slot downloads it while the others
  // wait on that mutex and then find the place filled in.
  EXPECT_EQ(source->ChunkRequests(), 1);
}

TEST_F(ChunkAssemblerTest, HoldsChunkOnlyForTheWholeIntactChunk) {
  struct Case {
    const char* name;
    ChunkSource source;
    bool found;
  };
  const std::string path = installed.string();
  // The file has 5000 bytes, so a range of 2001 from 3000 would end at 5001 and the read runs out.
  // The negative length is turned away before the file is opened.
  const Case cases[] = {
      {"whole chunk", {path, 0, 3000}, true},
      {"one byte short of the file", {path, 3000, 2001}, false},
      {"other bytes", {path, 1, 3000}, false},
      {"missing file", {(dir / "none").string(), 0, 3000}, false},
      {"a folder", {dir.Path().string(), 0, 3000}, false},
      {"negative length", {path, 0, -1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkAssembler::HoldsChunk(c.source, ha), c.found) << c.name;
}

TEST_F(ChunkAssemblerTest, RegionsOutsideTheirChunkAreRefusedBeforeTheirBytesAreWritten) {
  struct Case {
    const char* name;
    std::vector<RegionEntry> regions;
    bool size_listed;     // whether the second region's chunk has a listed size
    std::size_t written;  // bytes in the staged file afterwards
  };
  // In the 32-bit case the end is 2,147,485,000, which is above 2,147,483,647. A 32-bit sum could
  // wrap to a negative number and pass the check, so the addition has to be done in 64 bits.
  const Case cases[] = {
      {"negative offset", {{ha, 0, 10}, {hb, -1, 10}}, true, 0},
      {"negative length", {{ha, 0, 10}, {hb, 0, -5}}, true, 0},
      {"end one past the chunk", {{ha, 0, 10}, {hb, 1, 2000}}, true, 0},
      {"end past the chunk in 32 bits only", {{ha, 0, 10}, {hb, 2'147'483'000, 2'000}}, true, 0},
      {"end past a chunk of unlisted size: refused once the chunk is read", {{ha, 0, 10}, {hb, 1, 2000}}, false, 10},
  };
  for (const auto& c : cases) {
    // Set again on every pass, because a case with an unlisted size erases the entry from the
    // shared map.
    sizes[hb] = 2000;
    // Without a listed size the check up front lets the region through. The 10 bytes of a are then
    // written, and only the length of the located chunk, 2000 against an end of 2001, stops the
    // second region.
    if (!c.size_listed) sizes.erase(hb);
    ChunkAssembler assembler = Make();
    const std::string name = std::to_string(&c - cases);
    EXPECT_THROW(assembler.Reassemble(File(c.regions, "x"), staging, name, {}), Core::ArgumentOutOfRangeException)
        << c.name;
    const fs::path staged = staging.StagePathFor(name);
    // A refusal up front happens before the staged file is opened, so a file that does not exist
    // counts as 0 bytes written.
    EXPECT_EQ(fs::exists(staged) ? fs::file_size(staged) : 0, c.written) << c.name;
  }
}

TEST_F(ChunkAssemblerTest, TheWholeFileIsProvenByItsHash) {
  ChunkAssembler assembler = Make();
  FileEntry wrong = File({{ha, 0, 3000}}, "something else");
  try {
    assembler.Reassemble(wrong, staging, "0", {});
    ADD_FAILURE() << "no error";
  } catch (const HashMismatchException& e) {
    EXPECT_EQ(e.Key(), "bin/tool");
    EXPECT_EQ(e.Actual(), Sha256Hasher::HashHex(a));
  }

  FileEntry upper = File({{ha, 0, 3000}}, a);
  for (char& ch : upper.Hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NO_THROW(assembler.Reassemble(upper, staging, "1", {})) << "a file hash in upper-case hex still matches";

  // With no regions the copy loop does not run, but the staged file is still created and closed,
  // and the hash of no bytes is still compared. The same empty result is refused below when the
  // entry lists the hash of "x".
  EXPECT_NO_THROW(assembler.Reassemble(File({}, ""), staging, "2", {}));
  EXPECT_EQ(Staged("2"), "");
  EXPECT_THROW(assembler.Reassemble(File({}, "x"), staging, "3", {}), HashMismatchException);
}

TEST_F(ChunkAssemblerTest, AnExecutableFileIsStagedRunnable) {
  ChunkAssembler assembler = Make();
  ::umask(077);  // a narrow umask must not narrow the staged modes
  assembler.Reassemble(File({{ha, 0, 3000}}, a, true), staging, "exec", {});
  assembler.Reassemble(File({{ha, 0, 3000}}, a, false), staging, "plain", {});
  ::umask(022);
  // If the modes were only passed to open, the umask of 077 would cut them to 0700 and 0600, so
  // these values show that the umask had no say.
  EXPECT_EQ(ModeOf(staging.StagePathFor("exec")), 0755u);
  EXPECT_EQ(ModeOf(staging.StagePathFor("plain")), 0644u);
}

TEST_F(ChunkAssemblerTest, AChunkThatNoManifestListsIsNotDownloadedBlindly) {
  // Chunk c is neither installed nor cached, so the search for it gets as far as the size lookup,
  // which throws before the source is asked for anything.
  sizes.erase(hc);
  ChunkAssembler assembler = Make();
  EXPECT_THROW(assembler.Reassemble(File({{hc, 0, 4000}}, c), staging, "0", {}), Core::InvalidDataException);
  EXPECT_EQ(source->ChunkRequests(), 0);
}

}  // namespace
