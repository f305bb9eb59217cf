// Every transfer of an HTTP source ends in bounded time, whatever the host
// does: a body that trickles under the rate floor fails like a stall (and the
// failover moves on), and a read into memory with a whole-call limit fails
// with a time-out once the limit has passed. The hosts here pace their
// bodies; the limits are short, and each verdict holds however slow the
// machine is (a loaded machine only makes a trickle slower).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "engine/content/http_content_source.hpp"
#include "engine/content/mirror_content_source.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/content_host.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace TolvarExpress::Content {
namespace {

using namespace std::chrono_literals;
using TolvarTest::ContentHost;
using TolvarTest::KeyBehaviour;
using TolvarTest::PatternBytes;
using TolvarTest::ReadFileText;

std::string Sha(const std::string& bytes) { return Crypto::Sha256Hasher::HashHex(std::string_view(bytes)); }
std::string Text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One byte every 20 ms: 50 bytes a second at best.
KeyBehaviour Trickle() {
  KeyBehaviour b;
  b.BlockSize = 1;
  b.PaceGap = 20ms;
  return b;
}

// Blocks of 2,000 bytes every 20 ms: 100,000 bytes a second at best, far
// above the floors below even on a machine many times slower.
KeyBehaviour Brisk() {
  KeyBehaviour b;
  b.BlockSize = 2000;
  b.PaceGap = 20ms;
  return b;
}

class TransferLimitsTest : public ::testing::Test {
 protected:
  TolvarTest::TempDir dir_;
  ContentHost host_{dir_ / "host"};
  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  std::filesystem::path dest_ = dir_ / "out" / "object.bin";
  std::filesystem::path part_ = dest_.string() + std::string(PartFileSuffix);

  // Time limits that never end these transfers, but for the one under test.
  static HttpTransferLimits Lenient() {
    HttpTransferLimits limits;
    limits.ResponseTimeout = TolvarTest::HungTestLimit;
    limits.StallTimeout = TolvarTest::HungTestLimit;
    limits.MinimumRate = 0;
    return limits;
  }
  HttpContentSource Source(const HttpTransferLimits& limits) {
    return HttpContentSource(host_.Host(), http_, "http", limits);
  }
};

TEST(HttpTransferLimitsDefaults, AreStated) {
  const HttpTransferLimits limits;
  EXPECT_EQ(limits.ResponseTimeout, 10s);
  EXPECT_EQ(limits.StallTimeout, 12s);
  EXPECT_EQ(limits.MinimumRate, 1024);
  EXPECT_EQ(limits.RateWindow, 30s);
  EXPECT_FALSE(limits.FetchTimeout);
  auto http = std::make_shared<HttpClient>();
  EXPECT_EQ(HttpContentSource("h", http, "http").Limits(), limits);
  HttpTransferLimits negative;
  negative.MinimumRate = -1;
  EXPECT_THROW(HttpContentSource("h", http, "http", negative), Core::ArgumentOutOfRangeException);
}

// A body under the floor (each byte well within the stall limit) fails as a
// stall, an I/O error naming the floor, and a download keeps the bytes it
// got; a body above the floor completes although it takes longer than the
// window.
TEST_F(TransferLimitsTest, ABodyUnderTheRateFloorFailsLikeAStall) {
  const std::string object = PatternBytes(60000);
  host_.Put("obj", object);
  HttpTransferLimits limits = Lenient();
  limits.MinimumRate = 1000;
  limits.RateWindow = 300ms;
  const std::string slow_message = fmt::format(fmt::runtime(SlowBodyMessage), 1000, "0.3", host_.BaseUrl(), "obj");
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "read into memory");
    std::filesystem::remove(part_);
    host_.SetBehaviour("obj", Trickle());
    auto source = Source(limits);
    try {
      if (download)
        source.DownloadToFile("obj", dest_, Sha(object), nullptr, {});
      else
        source.GetBytes("obj", {});
      ADD_FAILURE() << "no error";
    } catch (const Core::IOException& e) {
      EXPECT_EQ(e.Message(), slow_message);
    }
    EXPECT_FALSE(std::filesystem::exists(dest_));
    if (download) {
      // What came is kept for the next attempt to resume.
      const std::string kept = ReadFileText(part_);
      EXPECT_LT(kept.size(), object.size());
      EXPECT_EQ(kept, object.substr(0, kept.size()));
    }

    host_.SetBehaviour("obj", Brisk());
    if (download) {
      source.DownloadToFile("obj", dest_, Sha(object), nullptr, {});
      EXPECT_EQ(ReadFileText(dest_), object);
      std::filesystem::remove(dest_);
    } else {
      EXPECT_EQ(Text(source.GetBytes("obj", {})), object);
    }
  }
}

// With a whole-call limit, a read into memory fails with a time-out once the
// limit has passed, whether the wait is for the headers or for a body that
// keeps above the floor; a download to a file has no such limit.
TEST_F(TransferLimitsTest, AWholeCallLimitEndsAReadIntoMemory) {
  const std::string object = PatternBytes(200000);  // 100 blocks: 2 s at best
  host_.Put("paced", object);
  host_.Put("late", object);
  host_.SetBehaviour("paced", Brisk());
  KeyBehaviour late;
  late.HeaderDelay = 1h;  // until the host ends
  host_.SetBehaviour("late", late);
  HttpTransferLimits limits = Lenient();
  limits.FetchTimeout = 300ms;
  auto source = Source(limits);
  for (std::string key : {"paced", "late"}) {
    SCOPED_TRACE(key);
    try {
      source.GetBytes(key, {});
      ADD_FAILURE() << "no error";
    } catch (const Core::TimeoutException& e) {
      EXPECT_EQ(e.Message(), fmt::format(fmt::runtime(FetchTimeoutMessage), host_.BaseUrl(), "0.3", key));
    }
  }
  source.DownloadToFile("paced", dest_, Sha(object), nullptr, {});
  EXPECT_EQ(ReadFileText(dest_), object);
}

// Behind a failover, a trickling host is given up and the next one resumes
// the download from the bytes already on disk; a read into memory moves on
// the same way.
TEST(TransferLimitsFailoverTest, ATricklingHostIsLeftForTheNext) {
  TolvarTest::TempDir dir;
  const std::string object = PatternBytes(40000);
  ContentHost trickling(dir / "a");
  ContentHost healthy(dir / "b");
  trickling.Put("pkg/obj", object);
  healthy.Put("pkg/obj", object);
  trickling.SetBehaviour("pkg/obj", Trickle());

  HttpTransferLimits limits;
  limits.ResponseTimeout = TolvarTest::HungTestLimit;
  limits.StallTimeout = TolvarTest::HungTestLimit;
  limits.MinimumRate = 1000;
  limits.RateWindow = 300ms;
  limits.FetchTimeout = TolvarTest::HungTestLimit;
  auto http = std::make_shared<HttpClient>();
  auto log = std::make_shared<Core::CapturingLogger>();
  MirrorContentSource mirror({std::make_shared<HttpContentSource>(trickling.Host(), http, "http", limits),
                              std::make_shared<HttpContentSource>(healthy.Host(), http, "http", limits)},
                             log);
  const auto dest = dir / "out" / "obj";
  mirror.DownloadToFile("pkg/obj", dest, Sha(object), nullptr, {});
  EXPECT_EQ(ReadFileText(dest), object);
  ASSERT_EQ(healthy.RequestsFor("pkg/obj").size(), 1u);
  const std::string range = healthy.RequestsFor("pkg/obj")[0].Range;
  EXPECT_TRUE(range.starts_with("bytes=") && range != "bytes=0-") << range;
  ASSERT_EQ(log->Entries().size(), 1u);
  EXPECT_THROW(std::rethrow_exception(log->Entries()[0].Error), Core::IOException);

  // The trickling host is penalised now; put it first again with a new source.
  MirrorContentSource again({std::make_shared<HttpContentSource>(trickling.Host(), http, "http", limits),
                             std::make_shared<HttpContentSource>(healthy.Host(), http, "http", limits)});
  EXPECT_EQ(Text(again.GetBytes("pkg/obj", {})), object);
  EXPECT_EQ(healthy.RequestsFor("pkg/obj").size(), 2u);
}

}  // namespace
}  // namespace TolvarExpress::Content
