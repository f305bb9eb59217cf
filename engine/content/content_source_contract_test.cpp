// One contract, three sources: the local folder, one HTTP host and the mirror
// failover (whose first mirror refuses connections) all serve the same tree
// and must answer every caller alike.

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/content/local_content_source.hpp"
#include "engine/content/mirror_content_source.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/content_host.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Content {
namespace {

using namespace std::chrono_literals;
using Abstractions::ContentNotFoundException;
using Abstractions::ContentProgress;
using Abstractions::HashMismatchException;
using Abstractions::IContentSource;
using TolvarTest::ReadFileText;

enum class Kind { Local, Http, Mirror };

std::string Sha(std::string_view bytes) { return Crypto::Sha256Hasher::HashHex(bytes); }
std::string Text(const std::vector<std::byte>& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class ContentSourceContractTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    host_.Put("pkg/1.0.0/manifest.json", manifest_);
    host_.Put("chunks/ab/big", big_);
    host_.Put("empty", "");
    switch (GetParam()) {
      case Kind::Local:
        source_ = std::make_shared<LocalContentSource>(host_.Root().string());
        break;
      case Kind::Http:
        source_ = std::make_shared<HttpContentSource>(host_.Host(), http_, "http", 2s, 2s);
        break;
      case Kind::Mirror: {
        int closed_port = 0;
        {
          TolvarTest::ContentHost closed(dir_ / "closed");
          closed_port = closed.Port();
        }
        source_ = std::make_shared<MirrorContentSource>(std::vector<std::shared_ptr<IContentSource>>{
            std::make_shared<HttpContentSource>("127.0.0.1:" + std::to_string(closed_port), http_, "http", 2s, 2s),
            std::make_shared<HttpContentSource>(host_.Host(), http_, "http", 2s, 2s)});
        break;
      }
    }
  }

  // A hash mismatch as a single source raises it, or inside the not-found
  // error of a failover whose every source failed.
  static bool IsHashMismatch(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const HashMismatchException&) {
      return true;
    } catch (const ContentNotFoundException& e) {
      return e.InnerException() && IsHashMismatch(e.InnerException());
    } catch (...) {
      return false;
    }
  }

  TolvarTest::TempDir dir_;
  TolvarTest::ContentHost host_{dir_ / "root"};
  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  std::shared_ptr<IContentSource> source_;
  const std::string manifest_ = R"({"name":"pkg"})";
  const std::string big_ = TolvarTest::PatternBytes(1 << 20, 3);
};

TEST_P(ContentSourceContractTest, GetBytesReturnsTheStoredObject) {
  EXPECT_EQ(Text(source_->GetBytes("pkg/1.0.0/manifest.json", {})), manifest_);
  EXPECT_EQ(Text(source_->GetBytes("chunks/ab/big", {})), big_);
  EXPECT_TRUE(source_->GetBytes("empty", {}).empty());
}

// A reader of outside content caps what it takes in memory: an object at the
// limit is delivered, one byte more fails that source (and so, behind a
// failover, every source that serves it).
TEST_P(ContentSourceContractTest, GetBytesHonoursTheByteLimit) {
  const auto size = static_cast<std::int64_t>(manifest_.size());
  EXPECT_EQ(Text(source_->GetBytes("pkg/1.0.0/manifest.json", size, {})), manifest_);
  EXPECT_TRUE(source_->GetBytes("empty", 0, {}).empty());
  for (auto [key, limit] : {std::pair<std::string, std::int64_t>{"pkg/1.0.0/manifest.json", size - 1},
                            {"chunks/ab/big", 4096}, {"chunks/ab/big", 0}}) {
    try {
      source_->GetBytes(key, limit, {});
      ADD_FAILURE() << key << " under " << limit << " bytes: no error";
    } catch (const Abstractions::ContentTooLargeException& e) {
      EXPECT_NE(GetParam(), Kind::Mirror);
      EXPECT_EQ(e.Key(), key);
      EXPECT_EQ(e.Limit(), limit);
    } catch (const ContentNotFoundException& e) {
      // Every mirror failed: the refused one and the one over the limit.
      EXPECT_EQ(GetParam(), Kind::Mirror);
      EXPECT_TRUE(e.InnerException());
    }
  }
  EXPECT_THROW(source_->GetBytes("empty", -1, {}), Core::ArgumentOutOfRangeException);
}

TEST_P(ContentSourceContractTest, MissingKeyIsNotFound) {
  try {
    source_->GetBytes("pkg/9.9.9/manifest.json", {});
    FAIL() << "no error";
  } catch (const ContentNotFoundException& e) {
    EXPECT_EQ(e.Key(), "pkg/9.9.9/manifest.json");
  }
  EXPECT_THROW(source_->DownloadToFile("nope", dir_ / "out" / "nope", std::nullopt, nullptr, {}),
               ContentNotFoundException);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "nope"));
}

TEST_P(ContentSourceContractTest, DownloadStoresVerifiedBytesAndReportsProgress) {
  auto dest = dir_ / "out" / "deep" / "big";
  TolvarTest::WriteFileText(dest, "an older file in the way");
  std::vector<ContentProgress> reports;
  source_->DownloadToFile("chunks/ab/big", dest, Sha(big_), [&](const ContentProgress& p) { reports.push_back(p); },
                          {});
  EXPECT_EQ(ReadFileText(dest), big_);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (ContentProgress{1 << 20, 1 << 20}));

  source_->DownloadToFile("pkg/1.0.0/manifest.json", dir_ / "unchecked", std::nullopt, nullptr, {});
  EXPECT_EQ(ReadFileText(dir_ / "unchecked"), manifest_);
  source_->DownloadToFile("empty", dir_ / "empty", Sha(""), nullptr, {});
  EXPECT_EQ(ReadFileText(dir_ / "empty"), "");
}

TEST_P(ContentSourceContractTest, WrongHashFailsWithHashMismatch) {
  auto dest = dir_ / "out" / "m";
  try {
    source_->DownloadToFile("pkg/1.0.0/manifest.json", dest, Sha("not the manifest"), nullptr, {});
    FAIL() << "no error";
  } catch (...) {
    EXPECT_TRUE(IsHashMismatch(std::current_exception()));
  }
  // The HTTP sources place a file only after the match; the local copy leaves it.
  EXPECT_EQ(std::filesystem::exists(dest), GetParam() == Kind::Local);
}

// A download to a file is capped like a read into memory: at the limit the
// object is stored, one byte more is a hash mismatch (the object cannot be the
// expected one) that leaves nothing behind, with or without an expected hash.
// Behind a failover it fails that source, and the call ends with the failure
// of the last source asked.
TEST_P(ContentSourceContractTest, DownloadHonoursTheByteLimit) {
  auto dest = dir_ / "out" / "capped";
  source_->DownloadToFile("chunks/ab/big", dest, Sha(big_), 1 << 20, nullptr, {});
  EXPECT_EQ(ReadFileText(dest), big_);
  for (const std::optional<std::string>& expected : {std::optional<std::string>(Sha(big_)),
                                                     std::optional<std::string>()}) {
    std::filesystem::remove(dest);
    try {
      source_->DownloadToFile("chunks/ab/big", dest, expected, (1 << 20) - 1, nullptr, {});
      ADD_FAILURE() << "no error";
    } catch (const Abstractions::ContentTooLargeException& e) {
      EXPECT_NE(GetParam(), Kind::Mirror);
      EXPECT_EQ(e.Limit(), (1 << 20) - 1);
    } catch (const ContentNotFoundException& e) {
      EXPECT_EQ(GetParam(), Kind::Mirror);
      EXPECT_TRUE(e.InnerException());
    }
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_FALSE(std::filesystem::exists(dest.string() + std::string(PartFileSuffix)));
  }
}

TEST_P(ContentSourceContractTest, RequestedStopIsTheCancellation) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(source_->GetBytes("chunks/ab/big", stop.get_token()), Core::OperationCanceledException);
  EXPECT_THROW(source_->DownloadToFile("chunks/ab/big", dir_ / "c", Sha(big_), nullptr, stop.get_token()),
               Core::OperationCanceledException);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "c"));
}

INSTANTIATE_TEST_SUITE_P(AllSources, ContentSourceContractTest, ::testing::Values(Kind::Local, Kind::Http, Kind::Mirror),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::Local: return std::string("Local");
                             case Kind::Http: return std::string("Http");
                             case Kind::Mirror: return std::string("Mirror");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace TolvarExpress::Content
