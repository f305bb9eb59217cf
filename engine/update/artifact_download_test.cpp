#include "engine/update/artifact_download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/content/mirror_content_source.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "engine/update/self_updater.hpp"
#include "test-support/content_host.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Engine {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Content::PartFileSuffix;
using TolvarTest::ContentHost;
using TolvarTest::KeyBehaviour;
using TolvarTest::PatternBytes;
using TolvarTest::ReadFileText;
using TolvarTest::WriteFileText;

constexpr const char* kFileName = "TolvarSetup";

std::string Sha(const std::string& bytes) { return Crypto::Sha256Hasher::HashHex(std::string_view(bytes)); }

std::set<std::string> Names(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The self-updater against a real host: version 1.1.0's download is cut
// off (a kill, a network drop) and the channel offers 1.2.0 by the next run.
class ArtifactDownloadTest : public ::testing::Test {
 protected:
  TolvarTest::TempDir dir_;
  ContentHost host_{dir_ / "host"};
  State::InstallPaths paths_{(dir_ / "root").string(), kFileName};
  std::shared_ptr<Content::HttpContentSource> source_ = std::make_shared<Content::HttpContentSource>(
      host_.Host(), std::make_shared<Content::HttpClient>(), "http", 2s, 2s);
  const std::string v11_ = PatternBytes(50000, 11);
  const std::string v12_ = PatternBytes(50000, 12);
  const Manifests::ArtifactRef a11_{"bootstrapper/1.1.0/app", Sha(v11_), 50000};
  const Manifests::ArtifactRef a12_{"bootstrapper/1.2.0/app", Sha(v12_), 50000};

  void SetUp() override {
    host_.Put(a11_.Key, v11_);
    host_.Put(a12_.Key, v12_);
  }
  SelfUpdater Updater() { return SelfUpdater(paths_, source_); }
  // Starts a download of artifact that the host cuts after `bytes`.
  void Interrupted(const Manifests::ArtifactRef& artifact, std::uint64_t bytes) {
    KeyBehaviour cut;
    cut.CutAfter = bytes;
    cut.BlockSize = 1000;
    host_.SetBehaviour(artifact.Key, cut);
    EXPECT_THROW(Updater().Prepare(artifact, nullptr, {}), Core::IOException);
    host_.ClearBehaviour(artifact.Key);
  }
};

// A download of 1.2.0 after an interrupted one: the part file of 1.1.0 (the
// case that cost a whole run) is not resumed, the download starts from 0 in
// the same run and succeeds, and nothing of 1.1.0 is left; 1.2.0's own part
// file is resumed where it stopped.
TEST_F(ArtifactDownloadTest, APartFileIsResumedOnlyForItsOwnArtifact) {
  struct Case {
    const char* name;
    const Manifests::ArtifactRef* interrupted;
    const char* range;
  };
  const Case cases[] = {
      {"another artifact's part file", &a11_, ""},
      {"its own part file", &a12_, "bytes=30000-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(paths_.ControlDir());
    Interrupted(*c.interrupted, 30000);
    host_.ClearRequests();
    Updater().Prepare(a12_, nullptr, {});
    EXPECT_EQ(ReadFileText(paths_.BootstrapperNew()), v12_);
    ASSERT_EQ(host_.RequestsFor(a12_.Key).size(), 1u);
    EXPECT_EQ(host_.RequestsFor(a12_.Key)[0].Range, c.range);
    for (const auto& name : Names(paths_.ControlDir())) {
      EXPECT_FALSE(name.ends_with(PartFileSuffix)) << name;
      EXPECT_EQ(name.find(a11_.Hash), std::string::npos) << name;
    }
  }
}

// What lies beside the place before a download: leftovers of other
// artifacts' downloads go (a part file of the name earlier versions used, a
// part file or a finished download of another hash, whatever their kind), and
// so does a folder under this artifact's own names; anything else stays.
TEST_F(ArtifactDownloadTest, LeftoversOfOtherArtifactsAreDeletedAndNothingElse) {
  const stdfs::path place = dir_ / "place" / "app.zip";
  const std::string other = std::string(64, 'c');
  const std::string own = stdfs::path(ArtifactDownloadPath(place.string(), a12_.Hash)).filename().string();
  struct Entry {
    std::string name;
    bool folder;
    bool deleted;
  };
  const std::vector<Entry> entries = {
      {"app.zip.part", false, true},
      {"app.zip." + other + ".part", false, true},
      {"app.zip." + other, false, true},
      {"app.zip." + std::string(64, 'C') + ".part", false, true},
      {"app.zip." + std::string(64, 'd') + ".part", true, true},
      {own, true, true},
      {own + std::string(PartFileSuffix), true, true},
      {"app.zip.unpacked", true, false},
      {"app.zip.note", false, false},
      {"app.zip." + other + ".partial", false, false},
      {"app.zip." + std::string(63, 'c') + ".part", false, false},
      {"other.zip.part", false, false},
  };
  for (const auto& e : entries) {
    if (e.folder)
      WriteFileText(place.parent_path() / e.name / "inside", "left");
    else
      WriteFileText(place.parent_path() / e.name, "left");
  }

  DownloadArtifact(*source_, a12_, place.string(), std::nullopt, nullptr, {});
  EXPECT_EQ(ReadFileText(place), v12_);
  const auto left = Names(place.parent_path());
  for (const auto& e : entries) EXPECT_EQ(left.count(e.name), e.deleted ? 0u : 1u) << e.name;
  EXPECT_EQ(left.count("app.zip"), 1u);
}

// The hash names a file: a hash that is no SHA-256 text fails before
// anything is fetched or deleted.
TEST_F(ArtifactDownloadTest, AHashThatIsNoHashTextIsRefused) {
  const stdfs::path place = dir_ / "place" / "app.zip";
  WriteFileText(place.string() + std::string(PartFileSuffix), "left");
  for (const std::string& hash :
       std::vector<std::string>{"../../escape", std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    SCOPED_TRACE(hash);
    host_.ClearRequests();
    EXPECT_THROW(DownloadArtifact(*source_, {a12_.Key, hash, 50000}, place.string(), std::nullopt, nullptr, {}),
                 Abstractions::HashMismatchException);
    EXPECT_TRUE(host_.Requests().empty());
    EXPECT_EQ(Names(place.parent_path()), (std::set<std::string>{"app.zip.part"}));
  }
}

// Within one download, a failover still resumes: the second mirror continues
// the part file the first one left.
TEST_F(ArtifactDownloadTest, AFailoverResumesTheArtifactsOwnPartFile) {
  ContentHost second(dir_ / "second");
  second.Put(a12_.Key, v12_);
  KeyBehaviour cut;
  cut.CutAfter = 20000;
  cut.BlockSize = 1000;
  host_.SetBehaviour(a12_.Key, cut);
  auto http = std::make_shared<Content::HttpClient>();
  Content::MirrorContentSource mirror({std::make_shared<Content::HttpContentSource>(host_.Host(), http, "http", 2s, 2s),
                                       std::make_shared<Content::HttpContentSource>(second.Host(), http, "http", 2s, 2s)});
  const stdfs::path place = dir_ / "staged" / "app.zip";
  DownloadArtifact(mirror, a12_, place.string(), std::nullopt, nullptr, {});
  EXPECT_EQ(ReadFileText(place), v12_);
  ASSERT_EQ(second.RequestsFor(a12_.Key).size(), 1u);
  EXPECT_EQ(second.RequestsFor(a12_.Key)[0].Range, "bytes=20000-");
  EXPECT_EQ(Names(place.parent_path()), (std::set<std::string>{"app.zip"}));
}

}  // namespace
}  // namespace TolvarExpress::Engine
