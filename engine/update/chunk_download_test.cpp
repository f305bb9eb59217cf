// The chunk download routine: what is retried, how long it waits, and what a
// hostile mirror can make it hold in memory.

#include "engine/update/chunk_download.hpp"

#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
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
#include "engine/update/update_test_fixture.hpp"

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

TEST_F(ChunkDownloadTest, AStopDuringTheWaitEndsTheRoutineAtOnce) {
  source.Fail(key, Error<Core::IOException>("cut"), 4);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(DownloadChunkPlaintext(source, key, hash, 5000, log, ChunkRetryAttempts, {}, stop.get_token()),
               Core::OperationCanceledException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms) << "the 400 ms wait was cut short";
  EXPECT_EQ(source.Requests(key), 1);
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

// Peak resident memory of this process in KiB, after resetting it to now.
void ResetPeakRss() { TolvarTest::WriteFileText("/proc/self/clear_refs", "5"); }
long PeakRssKib() {
  const std::string status = TolvarTest::ReadFileText("/proc/self/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}
long RssKib() {
  const std::string status = TolvarTest::ReadFileText("/proc/self/status");
  return std::stol(status.substr(status.find("VmRSS:") + 6));
}

// A mirror that answers a chunk with an endless body (or a huge declared one)
// costs a few KiB, not the body: the read stops past the chunk's size.
TEST(ChunkDownloadHttpTest, AnEndlessBodyFromTheHostIsCutAtTheChunksSize) {
  const std::string hash(64, 'a');
  const std::string key = Publishing::CdnKeys::Chunk(hash);
  std::atomic<int> requests{0};
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    ++requests;
    auto zeros = std::make_shared<std::string>(64 * 1024, '\0');
    auto provide = [zeros](std::size_t, httplib::DataSink& sink) { return sink.write(zeros->data(), zeros->size()); };
    if (request.path.find("declared") != std::string::npos)
      response.set_content_provider(std::size_t{1} << 40, "application/octet-stream",
                                    [zeros](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      return sink.write(zeros->data(), zeros->size());
                                    });
    else
      response.set_chunked_content_provider("application/octet-stream", provide);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  Content::HttpContentSource source("127.0.0.1:" + std::to_string(port), std::make_shared<Content::HttpClient>(),
                                    "http");
  Core::CapturingLogger log;

  for (const std::string prefix : {"endless/", "declared/"}) {
    SCOPED_TRACE(prefix);
    requests = 0;
    ResetPeakRss();
    const long before = RssKib();
    const auto start = std::chrono::steady_clock::now();
    try {
      DownloadChunkPlaintext(source, prefix + key, hash, 4096, log, ChunkRetryAttempts,
                             [](std::chrono::milliseconds, std::stop_token) {}, {});
      ADD_FAILURE() << "no error";
    } catch (const HashMismatchException& e) {
      EXPECT_EQ(e.Actual(), OversizedContentActual);
    }
    EXPECT_LT(PeakRssKib() - before, 8 * 1024) << "peak memory grew by more than 8 MiB";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the body was not read to its end";
    EXPECT_EQ(requests, ChunkRetryAttempts) << "retried as a corrupted transfer";
  }
  server.stop();
}

}  // namespace
