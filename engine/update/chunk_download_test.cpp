// The chunk download routine: what is retried, how long it waits, and what a
// hostile mirror can make it hold in memory.

#include "engine/update/chunk_download.hpp"

#include <zlib.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <span>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/content/http_client.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/content/transfer_buffer.hpp"
#include "engine/update/update_test_fixture.hpp"
#include "test-support/endless_body_host.hpp"
#include "test-support/wait_until.hpp"

namespace {

using namespace TolvarExpress;
using namespace TolvarExpress::Engine;
using namespace std::chrono_literals;
using Abstractions::ContentNotFoundException;
using Abstractions::HashMismatchException;
using Abstractions::TolvarException;
using TolvarTest::Update::Bytes;
using TolvarTest::Update::FakeContentSource;
using TolvarTest::Update::Text;
namespace fs = std::filesystem;

template <class E, class... A>
std::exception_ptr Error(A&&... args) {
  return std::make_exception_ptr(E(std::forward<A>(args)...));
}

// A gzip stream of n zero bytes behind the gzip flag: a few KiB that inflate to n.
std::vector<std::byte> GzipBomb(std::size_t n) {
  std::vector<unsigned char> zeros(n, 0);
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&z, n));
  z.next_in = zeros.data();
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  std::vector<std::byte> stored{Chunking::ChunkCodec::GzipFlag};
  for (unsigned char c : out) stored.push_back(static_cast<std::byte>(c));
  return stored;
}

TEST(IsRetryableTest, TransientFailuresAnywhereInTheChainOthersNot) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool retryable;
  };
  auto io = Error<Core::IOException>("stalled");
  const Case cases[] = {
      {"hash mismatch", Error<HashMismatchException>("k", "a", "b"), true},
      {"failed request", Error<Core::HttpRequestException>("refused", 0), true},
      {"failure status", Error<Core::HttpRequestException>("503", 503), true},
      {"request timed out", Error<Core::TimeoutException>("no headers"), true},
      {"broken body", io, true},
      {"file not found is an I/O error", Error<Core::FileNotFoundException>("gone"), true},
      {"not found wrapping an I/O error", Error<ContentNotFoundException>("k", io), true},
      {"not found wrapping a timeout two deep",
       Error<ContentNotFoundException>("k", Error<TolvarException>("x", Error<Core::TimeoutException>("t"))), true},
      {"plain not found", Error<ContentNotFoundException>("k"), false},
      {"bad chunk flag", Error<TolvarException>("Unrecognised stored chunk flag: 7"), false},
      {"not found wrapping a hash mismatch", Error<ContentNotFoundException>("k", Error<HashMismatchException>("k", "a", "b")),
       false},
      {"stop", Error<Core::OperationCanceledException>("stop"), false},
      {"access denied", Error<Core::UnauthorizedAccessException>("no"), false},
      {"not an engine error", std::make_exception_ptr(std::runtime_error("x")), false},
      {"none", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryable(c.error), c.retryable) << c.name;
}

class ChunkDownloadTest : public ::testing::Test {
 protected:
  std::vector<std::byte> Download(std::int32_t max_attempts = ChunkRetryAttempts, std::stop_token token = {}) {
    return DownloadChunkPlaintext(source, key, hash, static_cast<std::int32_t>(plaintext.size()), log, max_attempts,
                                  [this](std::chrono::milliseconds d, std::stop_token) { waits.push_back(d); },
                                  token);
  }

  const std::string plaintext = TolvarTest::PatternBytes(5000, 3);
  FakeContentSource source;
  const std::string hash = source.PutChunk(plaintext);
  const std::string key = Publishing::CdnKeys::Chunk(hash);
  Core::CapturingLogger log;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(ChunkDownloadTest, RetriesTransientFailuresWithGrowingWaits) {
  struct Case {
    const char* name;
    std::vector<std::exception_ptr> failures;
    std::int32_t max_attempts;
    int requests;
    std::vector<std::chrono::milliseconds> waits;
    bool succeeds;
  };
  auto corrupt = Error<HashMismatchException>("k", "a", "b");
  auto io = Error<Core::IOException>("cut");
  const Case cases[] = {
      {"first attempt", {}, 4, 1, {}, true},
      {"one hash mismatch", {corrupt}, 4, 2, {400ms}, true},
      {"three transient failures", {io, Error<Core::TimeoutException>("t"), Error<Core::HttpRequestException>("x", 0)},
       4, 4, {400ms, 800ms, 1600ms}, true},
      {"four failures: the fourth is final", {corrupt, corrupt, corrupt, corrupt}, 4, 4, {400ms, 800ms, 1600ms}, false},
      {"not found wrapping an I/O error", {Error<ContentNotFoundException>("k", io)}, 4, 2, {400ms}, true},
      {"plain not found is final", {Error<ContentNotFoundException>("k")}, 4, 1, {}, false},
      {"one attempt allowed", {io}, 1, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source.ClearRequests();
    waits.clear();
    const std::size_t logged = log.Entries().size();
    for (const auto& f : c.failures) source.Fail(key, f);
    if (c.succeeds) {
      EXPECT_EQ(Text(Download(c.max_attempts)), plaintext);
    } else {
      EXPECT_ANY_THROW(Download(c.max_attempts));
    }
    EXPECT_EQ(source.Requests(key), c.requests);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(log.Entries().size() - logged, c.waits.size()) << "one warning per retry";
  }
}

TEST_F(ChunkDownloadTest, StoredObjectsThatAreNotTheChunk) {
  struct Case {
    const char* name;
    std::vector<std::byte> stored;
    std::string actual;  // empty: any hash text
    bool retried;
  };
  std::vector<std::byte> flipped = Chunking::ChunkCodec::Encode(Bytes(plaintext));
  flipped.back() ^= std::byte{1};
  std::vector<std::byte> raw_too_long{Chunking::ChunkCodec::RawFlag};
  for (int i = 0; i < 5001; ++i) raw_too_long.push_back(std::byte{'x'});
  std::vector<std::byte> bad_flag = Bytes(plaintext);
  bad_flag.insert(bad_flag.begin(), std::byte{7});
  const Case cases[] = {
      {"a flipped byte", flipped, "", true},
      {"a body longer than flag and plaintext", raw_too_long, std::string(OversizedContentActual), true},
      {"a gzip bomb", GzipBomb(4 << 20), std::string(UndecodableChunkActual), true},
      {"an unknown flag", bad_flag, "-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source.Put(key, c.stored);
    source.ClearRequests();
    waits.clear();
    if (c.retried) {
      try {
        Download();
        ADD_FAILURE() << "no error";
      } catch (const HashMismatchException& e) {
        EXPECT_EQ(e.Key(), key);
        EXPECT_EQ(e.Expected(), hash);
        if (!c.actual.empty()) {
          EXPECT_EQ(e.Actual(), c.actual);
        }
      }
      EXPECT_EQ(source.Requests(key), ChunkRetryAttempts);
    } else {
      EXPECT_THROW(Download(), TolvarException);
      EXPECT_EQ(source.Requests(key), 1);
    }
  }
}

// The routine hands its own stop token to the wait, and a stop that arrives
// there ends it without another request.
TEST_F(ChunkDownloadTest, AStopDuringTheWaitEndsTheRoutine) {
  source.Fail(key, Error<Core::IOException>("cut"), 4);
  std::stop_source stop;
  auto wait = [&](std::chrono::milliseconds delay, std::stop_token token) {
    waits.push_back(delay);
    EXPECT_TRUE(token == stop.get_token()) << "the wait got another token";
    stop.request_stop();
    WaitOrStop(delay, token);
  };
  EXPECT_THROW(DownloadChunkPlaintext(source, key, hash, 5000, log, ChunkRetryAttempts, wait, stop.get_token()),
               Core::OperationCanceledException);
  EXPECT_EQ(source.Requests(key), 1);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{FirstRetryDelay});
}

// A stop ends the real wait at once, whether it comes before or during it: a
// ten-minute wait must be over long before the limit that ends a hung test.
TEST(WaitOrStopTest, AStopEndsALongWaitAtOnce) {
  std::stop_source stop;
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> ended = outcome->get_future();
  // Detached, so a wait the stop failed to end cannot hold the test up.
  std::thread([outcome, token = stop.get_token()] {
    try {
      WaitOrStop(std::chrono::minutes(10), token);
      outcome->set_value(false);
    } catch (const Core::OperationCanceledException&) {
      outcome->set_value(true);
    }
  }).detach();
  stop.request_stop();
  ASSERT_EQ(ended.wait_for(TolvarTest::HungTestLimit), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_TRUE(ended.get()) << "the wait ended without the cancellation error";
}

TEST(ChunkCacheFileTest, OnlyHashTextsNameCacheFiles) {
  const std::string lower(64, 'a');
  const std::string upper = "AB" + std::string(62, 'C');
  EXPECT_EQ(ChunkCacheFileFor("/c", lower), "/c/aa/" + lower);
  EXPECT_EQ(ChunkCacheFileFor("/c", upper), "/c/AB/" + upper) << "upper-case hex stays allowed";
  for (std::string bad : {std::string(""), std::string("a"), std::string(63, 'a'), std::string(65, 'a'),
                          "../" + std::string(61, 'a'), "aa/" + std::string(61, 'a'), std::string(63, 'a') + "g",
                          std::string(62, 'a') + ".."})
    EXPECT_THROW(ChunkCacheFileFor("/c", bad), Core::ArgumentException) << bad;
}

// A cache file is whole or absent: a write that ends early leaves neither a
// short file under the chunk's name (which the next run would take for the
// chunk) nor a temporary one; a finished write replaces what was there.
TEST(ChunkCacheFileTest, AWriteThatEndsEarlyLeavesNothingBehind) {
  TolvarTest::TempDir dir;
  const std::string path = ChunkCacheFileFor(dir.Path().string(), std::string(64, 'a'));
  const std::string text = TolvarTest::PatternBytes(300 * 1024, 3);
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(WriteCacheFile(path, bytes, stop.get_token()), Core::OperationCanceledException);
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(path).parent_path()));

  TolvarTest::WriteFileText(path, "left by an older run");
  WriteCacheFile(path, bytes, {});
  EXPECT_EQ(TolvarTest::ReadFileText(path), text);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace

namespace {

// A mirror that answers a chunk with an endless body (or a huge declared one)
// costs a bounded number of received bytes, not the body: the read stops past
// the chunk's size and the connection is dropped. Counted on both ends, per
// attempt:
//   the client took at most size + 1 bytes plus what one read can overshoot
//   (one caller's buffer and one libcurl delivery still staged);
//   the host handed its sockets at most that plus what the two kernels can
//   queue between them (its send buffer and the client's largest receive
//   buffer), so a client that kept reading would show.
TEST(ChunkDownloadHttpTest, AnEndlessBodyFromTheHostIsCutAtTheChunksSize) {
  constexpr std::int32_t chunk_size = 4096;
  const std::string hash(64, 'a');
  const std::string key = Publishing::CdnKeys::Chunk(hash);
  TolvarTest::EndlessBodyHost host;
  auto http = std::make_shared<Content::HttpClient>();
  Content::HttpContentSource source(host.Host(), http, "http");
  Core::CapturingLogger log;
  const std::int64_t read_overshoot =
      static_cast<std::int64_t>(Content::TransferBuffer::Size + Content::HttpClient::ReceiveBufferSize);
  const std::int64_t client_bound = chunk_size + 1 + read_overshoot;
  const std::int64_t host_bound = client_bound + host.SendBufferBytes() + TolvarTest::TcpReceiveBufferMax();

  for (const std::string prefix : {"endless/", "declared/"}) {
    SCOPED_TRACE(prefix);
    const int requests_before = host.Requests();
    const std::int64_t sent_before = host.BytesSent();
    const std::int64_t accepted_before = http->BodyBytesAccepted();
    // Only ends a client that would read for ever.
    std::stop_source stop;
    std::jthread watchdog([&stop](std::stop_token done) {
      try {
        WaitOrStop(TolvarTest::HungTestLimit, done);
        stop.request_stop();
      } catch (const Core::OperationCanceledException&) {
      }
    });
    try {
      DownloadChunkPlaintext(source, prefix + key, hash, chunk_size, log, ChunkRetryAttempts,
                             [](std::chrono::milliseconds, std::stop_token) {}, stop.get_token());
      ADD_FAILURE() << "no error";
    } catch (const HashMismatchException& e) {
      EXPECT_EQ(e.Actual(), OversizedContentActual);
    }
    watchdog.request_stop();
    EXPECT_FALSE(stop.stop_requested()) << "the body was still being read after a minute";
    const int requests = host.Requests() - requests_before;
    EXPECT_EQ(requests, ChunkRetryAttempts) << "retried as a corrupted transfer";
    // The host's count is final once every body it started has ended.
    EXPECT_TRUE(TolvarTest::WaitUntil([&] { return host.BodiesEnded() == host.Requests(); }))
        << "the client did not hang up";
    const std::int64_t accepted = http->BodyBytesAccepted() - accepted_before;
    const std::int64_t sent = host.BytesSent() - sent_before;
    EXPECT_LE(accepted, requests * client_bound);
    EXPECT_LE(sent, requests * host_bound);
  }
}

}  // namespace
