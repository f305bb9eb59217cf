#include "engine/content/http_content_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/output_file.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/content_host.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/wait_until.hpp"

namespace TolvarExpress::Content {
namespace {

using namespace std::chrono_literals;
using Abstractions::ContentNotFoundException;
using Abstractions::ContentProgress;
using Abstractions::HashMismatchException;
using TolvarTest::ContentHost;
using TolvarTest::KeyBehaviour;
using TolvarTest::PatternBytes;
using TolvarTest::ReadFileText;
using TolvarTest::WriteFileText;
using Clock = std::chrono::steady_clock;

std::string Sha(const std::string& bytes) { return Crypto::Sha256Hasher::HashHex(std::string_view(bytes)); }

std::string Text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct ProgressLog {
  std::mutex mutex;
  std::vector<ContentProgress> reports;
  Abstractions::ContentProgressSink Sink() {
    return [this](const ContentProgress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
};

class HttpContentSourceTest : public ::testing::Test {
 protected:
  TolvarTest::TempDir dir_;
  ContentHost host_{dir_ / "host"};
  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  std::filesystem::path dest_ = dir_ / "out" / "object.bin";
  std::filesystem::path part_ = dest_.string() + std::string(PartFileSuffix);

  HttpContentSource Source(std::chrono::milliseconds response = 2000ms, std::chrono::milliseconds stall = 2000ms) {
    return HttpContentSource(host_.Host(), http_, "http", response, stall);
  }
};

TEST(HttpContentSourceUrlTest, JoinsBaseUrlAndKeyWithoutLeadingOrTrailingSlashes) {
  auto http = std::make_shared<HttpClient>();
  HttpContentSource plain("h", http, "s");
  EXPECT_EQ(plain.BaseUrl(), "s://h");
  EXPECT_EQ(plain.Url("/a/b"), "s://h/a/b");
  EXPECT_EQ(plain.Url("//a b/c%"), "s://h/a b/c%");
  HttpContentSource slashes("cdn.example///", http, "https");
  EXPECT_EQ(slashes.BaseUrl(), "https://cdn.example");
  EXPECT_EQ(slashes.Url("k"), "https://cdn.example/k");
  EXPECT_EQ(plain.ResponseTimeout(), 10s);
  EXPECT_EQ(plain.StallTimeout(), 12s);
}

// A part file of 1,000 bytes (or none) against hosts that honour or ignore the
// range, with or without a declared length.
TEST_F(HttpContentSourceTest, ResumeTable) {
  const std::string object = PatternBytes(1500);
  host_.Put("k/obj", object);
  struct Case {
    const char* name;
    std::size_t part_bytes;
    bool ignore_range;
    bool omit_length;
    const char* expected_range;
    std::int64_t first_offset;  // bytes counted before the first block
  };
  const Case cases[] = {
      {"206 resumes", 1000, false, false, "bytes=1000-", 1000},
      {"200 starts over", 1000, true, false, "bytes=1000-", 0},
      {"206 without length", 1000, false, true, "bytes=1000-", 1000},
      {"200 without length", 1000, true, true, "bytes=1000-", 0},
      {"empty part sends no range", 0, false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearRequests();
    KeyBehaviour b;
    b.IgnoreRange = c.ignore_range;
    b.OmitContentLength = c.omit_length;
    b.BlockSize = 100;
    host_.SetBehaviour("k/obj", b);
    std::filesystem::create_directories(part_.parent_path());
    std::filesystem::remove(dest_);
    // A wrong prefix when the host restarts, so a mixed-up file cannot verify.
    WriteFileText(part_, c.ignore_range ? std::string(c.part_bytes, 'x') : object.substr(0, c.part_bytes));
    ProgressLog log;
    auto source = Source();
    source.DownloadToFile("k/obj", dest_, Sha(object), log.Sink(), {});

    EXPECT_EQ(ReadFileText(dest_), object);
    EXPECT_FALSE(std::filesystem::exists(part_));
    auto requests = host_.RequestsFor("k/obj");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Range, c.expected_range);
    ASSERT_FALSE(log.reports.empty());
    std::optional<std::int64_t> total = c.omit_length ? std::nullopt : std::optional<std::int64_t>(1500);
    EXPECT_GT(log.reports.front().BytesReceived, c.first_offset);
    EXPECT_EQ(log.reports.front().TotalBytes, total);
    EXPECT_EQ(log.reports.back(), (ContentProgress{1500, total}));
    EXPECT_EQ(log.reports.back().Fraction().has_value(), !c.omit_length);
    for (std::size_t i = 1; i < log.reports.size(); ++i)
      EXPECT_GT(log.reports[i].BytesReceived, log.reports[i - 1].BytesReceived);
  }
}

TEST_F(HttpContentSourceTest, WithoutExpectedHashTheBytesAreStoredUnchecked) {
  host_.Put("a", "payload");
  Source().DownloadToFile("a", dest_, std::nullopt, nullptr, {});
  EXPECT_EQ(ReadFileText(dest_), "payload");
}

// 404 and 500 leave the part file as it was, a wrong hash deletes it; none of
// them touches the destination.
TEST_F(HttpContentSourceTest, StatusAndHashTable) {
  const std::string object = PatternBytes(3000);
  host_.Put("obj", object);
  struct Case {
    const char* name;
    std::optional<int> status;
    std::string expected_hash;
    bool part_kept;
  };
  const Case cases[] = {
      {"404", 404, Sha(object), true},
      {"500", 500, Sha(object), true},
      {"wrong bytes", std::nullopt, Sha("something else"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyBehaviour b;
    b.Status = c.status;
    host_.SetBehaviour("obj", b);
    WriteFileText(dest_, "old destination");
    WriteFileText(part_, object.substr(0, 1000));
    auto source = Source();
    try {
      source.DownloadToFile("obj", dest_, c.expected_hash, nullptr, {});
      ADD_FAILURE() << "no error";
    } catch (const ContentNotFoundException& e) {
      EXPECT_EQ(c.status, 404);
      EXPECT_EQ(e.Key(), "obj");
      EXPECT_FALSE(e.InnerException());
    } catch (const Core::HttpRequestException& e) {
      EXPECT_EQ(c.status, 500);
      EXPECT_EQ(e.StatusCode(), 500);
    } catch (const HashMismatchException& e) {
      EXPECT_FALSE(c.status);
      EXPECT_EQ(e.Key(), "obj");
      EXPECT_EQ(e.Expected(), c.expected_hash);
      EXPECT_EQ(e.Actual(), Sha(object));
    }
    EXPECT_EQ(ReadFileText(dest_), "old destination");
    EXPECT_EQ(std::filesystem::exists(part_), c.part_kept);
    if (c.part_kept) {
      EXPECT_EQ(ReadFileText(part_), object.substr(0, 1000));
    }
  }
}

TEST_F(HttpContentSourceTest, TruncatedBodyIsKeptAndResumedByTheNextCall) {
  const std::string object = PatternBytes(10000);
  host_.Put("obj", object);
  KeyBehaviour cut;
  cut.CutAfter = 3000;
  cut.BlockSize = 1000;
  host_.SetBehaviour("obj", cut);
  auto source = Source();
  EXPECT_THROW(source.DownloadToFile("obj", dest_, Sha(object), nullptr, {}), Core::IOException);
  EXPECT_EQ(ReadFileText(part_), object.substr(0, 3000));
  EXPECT_FALSE(std::filesystem::exists(dest_));

  host_.ClearBehaviour("obj");
  ProgressLog log;
  source.DownloadToFile("obj", dest_, Sha(object), log.Sink(), {});
  EXPECT_EQ(ReadFileText(dest_), object);
  EXPECT_EQ(host_.RequestsFor("obj").back().Range, "bytes=3000-");
  EXPECT_GT(log.reports.front().BytesReceived, 3000);
  EXPECT_EQ(log.reports.back(), (ContentProgress{10000, 10000}));
}

// A part file as long as the object (or longer) is refused with 416 by every
// host. When it is the whole object (a crash between its final flush and the
// move) it is moved into place; otherwise it is dropped so that the next
// attempt can finish.
TEST_F(HttpContentSourceTest, RefusedRangeFinishesACompletePartFileOrDropsIt) {
  const std::string object = PatternBytes(2000);
  host_.Put("obj", object);
  struct Case {
    const char* name;
    std::string part;
    bool with_hash;
    bool finished;
  };
  const Case cases[] = {
      {"WholeObject", object, true, true},
      {"WholeObjectButNoHashToCheck", object, false, false},
      {"SameLengthOtherBytes", PatternBytes(2000, 7), true, false},
      {"LongerThanTheObject", object + "tail", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileText(part_, c.part);
    const auto hash = c.with_hash ? std::optional<std::string>(Sha(object)) : std::nullopt;
    auto source = Source();
    ProgressLog log;
    const std::size_t requests_before = host_.RequestsFor("obj").size();
    if (c.finished) {
      source.DownloadToFile("obj", dest_, hash, log.Sink(), {});
      EXPECT_EQ(ReadFileText(dest_), object);
      EXPECT_EQ(host_.RequestsFor("obj").size(), requests_before + 1);  // the refused range only
      ASSERT_EQ(log.reports.size(), 1u);
      EXPECT_EQ(log.reports.back(), (ContentProgress{2000, 2000}));
    } else {
      try {
        source.DownloadToFile("obj", dest_, hash, nullptr, {});
        ADD_FAILURE() << "no error";
      } catch (const Core::HttpRequestException& e) {
        EXPECT_EQ(e.StatusCode(), 416);
      }
      EXPECT_FALSE(std::filesystem::exists(dest_));
      source.DownloadToFile("obj", dest_, hash, nullptr, {});
      EXPECT_EQ(ReadFileText(dest_), object);
      EXPECT_EQ(host_.RequestsFor("obj").back().Range, "");
    }
    EXPECT_FALSE(std::filesystem::exists(part_));
    std::filesystem::remove(dest_);
  }
}

// The hash of a resumed download covers the bytes already on disk: a part
// file whose prefix is not the object's fails the check (and is dropped)
// although every byte received afterwards is right.
TEST_F(HttpContentSourceTest, ResumedDownloadHashesThePrefixOnDisk) {
  const std::string object = PatternBytes(5000);
  host_.Put("obj", object);
  std::string corrupt = object.substr(0, 3000);
  corrupt[10] = static_cast<char>(corrupt[10] ^ 1);
  WriteFileText(part_, corrupt);
  auto source = Source();
  try {
    source.DownloadToFile("obj", dest_, Sha(object), nullptr, {});
    ADD_FAILURE() << "no error";
  } catch (const HashMismatchException& e) {
    EXPECT_EQ(e.Actual(), Sha(corrupt + object.substr(3000)));
  }
  EXPECT_EQ(host_.RequestsFor("obj").back().Range, "bytes=3000-");
  EXPECT_FALSE(std::filesystem::exists(part_));
  EXPECT_FALSE(std::filesystem::exists(dest_));
}

TEST_F(HttpContentSourceTest, SlowHeadersRaiseTheResponseTimeout) {
  host_.Put("slow/key", "x");
  KeyBehaviour b;
  b.HeaderDelay = 1h;  // until the host ends
  host_.SetBehaviour("slow/key", b);
  auto source = Source(300ms, 2000ms);
  WriteFileText(part_, "abc");
  auto started = Clock::now();
  try {
    source.DownloadToFile("slow/key", dest_, std::nullopt, nullptr, {});
    ADD_FAILURE() << "no error";
  } catch (const Core::TimeoutException& e) {
    EXPECT_EQ(e.Message(), "No response headers from " + host_.BaseUrl() + " within 0.3 seconds for key 'slow/key'");
  }
  // Only the floor: ending early is the fault, load only makes it later.
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(ReadFileText(part_), "abc");
  EXPECT_THROW(source.GetBytes("slow/key", {}), Core::TimeoutException);
}

TEST_F(HttpContentSourceTest, StalledBodyRaisesTheStallTimeoutAndKeepsTheBytesSoFar) {
  const std::string object = PatternBytes(8000);
  host_.Put("obj", object);
  KeyBehaviour b;
  b.StallAfter = 3000;
  host_.SetBehaviour("obj", b);
  auto source = Source(TolvarTest::HungTestLimit, 300ms);
  try {
    source.DownloadToFile("obj", dest_, Sha(object), nullptr, {});
    ADD_FAILURE() << "no error";
  } catch (const Core::TimeoutException&) {
    ADD_FAILURE() << "a stall is an I/O error, not a timeout";
  } catch (const Core::IOException& e) {
    EXPECT_EQ(e.Message(), "No data for 0.3 seconds from " + host_.BaseUrl() + " while reading key 'obj'");
  }
  EXPECT_EQ(ReadFileText(part_), object.substr(0, 3000));
  EXPECT_FALSE(std::filesystem::exists(dest_));
  EXPECT_THROW(source.GetBytes("obj", {}), Core::IOException);
}

// Each read has its own limit: a body that pauses less than the limit before
// every block completes, although the whole transfer takes longer than the
// limit (eight pauses of 300 ms against 2 s; a pause has a wide margin, so
// a loaded machine does not stretch one past the limit).
TEST_F(HttpContentSourceTest, PacedBodyUnderTheStallLimitCompletes) {
  const std::string object = PatternBytes(8000);
  host_.Put("obj", object);
  KeyBehaviour b;
  b.BlockSize = 1000;
  b.PaceGap = 300ms;
  host_.SetBehaviour("obj", b);
  auto source = Source(TolvarTest::HungTestLimit, 2000ms);
  auto started = Clock::now();
  source.DownloadToFile("obj", dest_, Sha(object), nullptr, {});
  EXPECT_GT(Clock::now() - started, 2000ms);
  EXPECT_EQ(ReadFileText(dest_), object);
  EXPECT_EQ(Text(source.GetBytes("obj", {})), object);
}

// The caller's stop ends a wait at once and passes through as the
// cancellation, while headers are awaited and while the body stalls. The
// stop comes once the wait has begun; the host and the time limits would
// hold the download far longer than the limit that ends a hung test.
TEST_F(HttpContentSourceTest, CallerStopIsHonouredPromptlyAndKeepsTheBytesSoFar) {
  const std::string object = PatternBytes(8000);
  host_.Put("stall", object);
  host_.Put("headers", object);
  KeyBehaviour stall;
  stall.StallAfter = 2000;
  host_.SetBehaviour("stall", stall);
  KeyBehaviour headers;
  headers.HeaderDelay = 1h;  // until the host ends
  host_.SetBehaviour("headers", headers);
  const auto waiting = [&](const std::string& key) {
    if (key == "headers") return !host_.RequestsFor(key).empty();
    std::error_code ec;
    return std::filesystem::file_size(part_, ec) == 2000 && !ec;
  };
  for (std::string key : {"stall", "headers"}) {
    SCOPED_TRACE(key);
    std::filesystem::remove(part_);
    auto source = Source(TolvarTest::HungTestLimit * 10, TolvarTest::HungTestLimit * 10);
    std::stop_source stop;
    std::jthread stopper([&] {
      EXPECT_TRUE(TolvarTest::WaitUntil([&] { return waiting(key); })) << "the wait never began";
      stop.request_stop();
    });
    auto started = Clock::now();
    EXPECT_THROW(source.DownloadToFile(key, dest_, Sha(object), nullptr, stop.get_token()),
                 Core::OperationCanceledException);
    EXPECT_LT(Clock::now() - started, TolvarTest::HungTestLimit * 2) << "the stop did not end the wait";
    if (key == "stall") {
      EXPECT_EQ(ReadFileText(part_), object.substr(0, 2000));
    }
  }
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(Source().GetBytes("stall", stopped.get_token()), Core::OperationCanceledException);

  // A stop during a fast body ends it at the next read, keeping what was written.
  const std::string big = PatternBytes(4 << 20);
  host_.Put("fast", big);
  std::filesystem::remove(part_);
  std::stop_source during;
  std::int64_t reported = 0;
  int reports = 0;
  EXPECT_THROW(Source().DownloadToFile("fast", dest_, Sha(big),
                                       [&](const ContentProgress& p) {
                                         ++reports;
                                         reported = p.BytesReceived;
                                         during.request_stop();
                                       },
                                       during.get_token()),
               Core::OperationCanceledException);
  EXPECT_EQ(reports, 1);
  EXPECT_GT(reported, 0);
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(part_)), reported);
  EXPECT_LT(reported, 4 << 20);
}

TEST_F(HttpContentSourceTest, GetBytesReturnsTheWholeObjectOrNotFound) {
  const std::string object = PatternBytes(300000);
  host_.Put("big", object);
  host_.Put("empty", "");
  auto source = Source();
  EXPECT_EQ(Text(source.GetBytes("big", {})), object);
  EXPECT_EQ(Text(source.GetBytes("/big", {})), object);
  EXPECT_TRUE(source.GetBytes("empty", {}).empty());
  EXPECT_THROW(source.GetBytes("missing", {}), ContentNotFoundException);
  KeyBehaviour chunked;
  chunked.OmitContentLength = true;
  host_.SetBehaviour("big", chunked);
  EXPECT_EQ(Text(source.GetBytes("big", {})), object);
  EXPECT_EQ(host_.RequestsFor("big").back().Range, "");
}

// A byte limit holds whatever the host declares: a declared length past it
// fails before any body byte is awaited (here the body would stall), and a
// body without a declared length fails at the read that crosses it.
TEST_F(HttpContentSourceTest, GetBytesLimitFailsEarlyOnDeclaredAndUndeclaredLengths) {
  const std::string object = PatternBytes(300000);
  host_.Put("big", object);
  auto source = Source(2000ms, TolvarTest::HungTestLimit * 10);
  KeyBehaviour stalled;
  stalled.StallAfter = 0;
  host_.SetBehaviour("big", stalled);
  auto started = Clock::now();
  EXPECT_THROW(source.GetBytes("big", 100000, {}), Abstractions::ContentTooLargeException);
  EXPECT_LT(Clock::now() - started, TolvarTest::HungTestLimit) << "the stalled body was awaited";

  KeyBehaviour chunked;
  chunked.OmitContentLength = true;
  host_.SetBehaviour("big", chunked);
  EXPECT_THROW(source.GetBytes("big", 100000, {}), Abstractions::ContentTooLargeException);
  EXPECT_EQ(Text(source.GetBytes("big", 300000, {})), object);
}

// A download to a file holds its byte limit too, before the hash is known: a
// declared length past it fails before any body byte is awaited, and a body
// without one fails at the read that crosses it, long before the host's stall
// (or, from a hostile host, an endless body) could fill the disk. Nothing is
// left to resume from.
TEST_F(HttpContentSourceTest, DownloadLimitFailsEarlyAndLeavesNoPartFile) {
  const std::string object = PatternBytes(300000);
  host_.Put("big", object);
  struct Case {
    const char* name;
    bool omit_length;
    std::uint64_t stall_after;
    std::size_t stale_part;
  };
  const Case cases[] = {
      {"declared length", false, 0, 0},
      {"undeclared length", true, 150000, 0},
      {"a part file past the limit", true, 150000, 120000},
  };
  auto source = Source(2000ms, 10000ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyBehaviour b;
    b.OmitContentLength = c.omit_length;
    b.StallAfter = c.stall_after;
    host_.SetBehaviour("big", b);
    std::filesystem::create_directories(part_.parent_path());
    std::filesystem::remove(part_);
    if (c.stale_part > 0) WriteFileText(part_, std::string(c.stale_part, 'x'));
    auto started = Clock::now();
    try {
      source.DownloadToFile("big", dest_, Sha(object), 100000, nullptr, {});
      ADD_FAILURE() << "no error";
    } catch (const Abstractions::ContentTooLargeException& e) {
      EXPECT_EQ(e.Key(), "big");
      EXPECT_EQ(e.Limit(), 100000);
      EXPECT_EQ(e.Expected(), Sha(object));
    }
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_FALSE(std::filesystem::exists(part_));
    EXPECT_FALSE(std::filesystem::exists(dest_));
  }
  host_.ClearBehaviour("big");
  source.DownloadToFile("big", dest_, Sha(object), 300000, nullptr, {});
  EXPECT_EQ(ReadFileText(dest_), object);
}

// Only http and https are spoken: a configured scheme can never reach a local
// file or another protocol.
TEST_F(HttpContentSourceTest, SchemesOtherThanHttpAreRefused) {
  WriteFileText(dir_ / "secret", "local file");
  HttpContentSource file_source(dir_.Path().string(), http_, "file");
  EXPECT_THROW(file_source.GetBytes("secret", {}), Core::HttpRequestException);
  HttpContentSource ftp_source(host_.Host(), http_, "ftp");
  EXPECT_THROW(ftp_source.GetBytes("x", {}), Core::HttpRequestException);
}

// A second transfer to the same destination fails instead of mixing its bytes
// into the part file of the first.
TEST_F(HttpContentSourceTest, PartFileHasOneWriterAtATime) {
  const std::string object = PatternBytes(4000);
  host_.Put("obj", object);
  KeyBehaviour ignore;
  ignore.IgnoreRange = true;
  host_.SetBehaviour("obj", ignore);
  WriteFileText(part_, object.substr(0, 1000));
  {
    OutputFile first_writer(part_, OutputFile::Mode::Append);
    EXPECT_THROW(Source().DownloadToFile("obj", dest_, Sha(object), nullptr, {}), Core::IOException);
    EXPECT_EQ(ReadFileText(part_), object.substr(0, 1000));
  }
  Source().DownloadToFile("obj", dest_, Sha(object), nullptr, {});
  EXPECT_EQ(ReadFileText(dest_), object);
}

// Redirects are followed (their bodies never reach the file), but only to
// http or https.
TEST_F(HttpContentSourceTest, RedirectsAreFollowedOnlyToHttp) {
  const std::string object = PatternBytes(5000);
  host_.Put("real/obj", object);
  KeyBehaviour moved;
  moved.RedirectTo = host_.BaseUrl() + "/real/obj";
  host_.SetBehaviour("moved/obj", moved);
  KeyBehaviour to_file;
  to_file.RedirectTo = "file://" + (dir_ / "secret").string();
  host_.SetBehaviour("local/obj", to_file);
  WriteFileText(dir_ / "secret", "local file");

  auto source = Source();
  ProgressLog log;
  source.DownloadToFile("moved/obj", dest_, Sha(object), log.Sink(), {});
  EXPECT_EQ(ReadFileText(dest_), object);
  EXPECT_EQ(log.reports.back(), (ContentProgress{5000, 5000}));
  EXPECT_EQ(Text(source.GetBytes("moved/obj", {})), object);
  EXPECT_THROW(source.GetBytes("local/obj", {}), Core::HttpRequestException);
}

TEST_F(HttpContentSourceTest, RefusedConnectionPassesThroughAsTheRequestError) {
  int port = 0;
  {
    ContentHost closed(dir_ / "closed");
    port = closed.Port();
  }
  HttpContentSource source("127.0.0.1:" + std::to_string(port), http_, "http", 2000ms, 2000ms);
  WriteFileText(part_, "abc");
  EXPECT_THROW(source.DownloadToFile("x", dest_, std::nullopt, nullptr, {}), Core::HttpRequestException);
  EXPECT_EQ(ReadFileText(part_), "abc");
}

// One client serves many concurrent calls on one source; each destination
// gets its own object.
TEST_F(HttpContentSourceTest, ConcurrentDownloadsShareOneClient) {
  constexpr int Count = 12;
  std::vector<std::string> objects;
  for (int i = 0; i < Count; ++i) {
    objects.push_back(PatternBytes(50000 + i * 1000, static_cast<unsigned>(i)));
    host_.Put("c/" + std::to_string(i), objects.back());
  }
  auto source = Source();
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < Count; ++i)
      threads.emplace_back([&, i] {
        try {
          for (int round = 0; round < 3; ++round) {
            auto dest = dir_ / ("c" + std::to_string(i) + "-" + std::to_string(round));
            source.DownloadToFile("c/" + std::to_string(i), dest, Sha(objects[i]), nullptr, {});
          }
        } catch (...) {
          ++failures;
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < Count; ++i) EXPECT_EQ(ReadFileText(dir_ / ("c" + std::to_string(i) + "-2")), objects[i]);
}

}  // namespace
}  // namespace TolvarExpress::Content
