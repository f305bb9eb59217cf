/*
 * Tests failover between sources, first with scripted fakes and then with two loopback HTTP hosts.
 * Each FakeSource notes its id in a call list held by the fixture before it acts, so a test can
 * compare who was asked and in which sequence. The mirror's Order and the captured log then show
 * which failures brought a penalty. Unless a test sets a behaviour, a fake succeeds.
 */
#include "engine/content/mirror_content_source.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "engine/content/http_content_source.hpp"
#include "engine/crypto/sha256_hasher.hpp"
#include "test-support/content_host.hpp"
#include "test-support/temp_dir.hpp"

namespace TolvarExpress::Content {
namespace {

using namespace std::chrono_literals;
using Abstractions::ContentNotFoundException;
using Abstractions::ContentProgress;
using Abstractions::IContentSource;

// Records every call into a shared log and answers with what the test set.
class FakeSource final : public IContentSource {
 public:
  FakeSource(int id, std::vector<int>& calls, std::mutex& mutex) : id_(id), calls_(calls), mutex_(mutex) {}
  std::function<void(const std::stop_token&)> behaviour = [](const std::stop_token&) {};

  // Answers with its own id as the single byte, so the result shows which source served the call.
  std::vector<std::byte> GetBytes(const std::string&, Abstractions::ByteLimit, std::stop_token token) override {
    // Recorded before behaviour runs, so an attempt that throws is counted too.
    Record();
    behaviour(token);
    return {static_cast<std::byte>(id_)};
  }
  using IContentSource::DownloadToFile;
  void DownloadToFile(const std::string&, const std::filesystem::path&, const std::optional<std::string>&,
                      Abstractions::ByteLimit, const Abstractions::ContentProgressSink&,
                      std::stop_token token) override {
    Record();
    behaviour(token);
  }

 private:
  void Record() {
    std::lock_guard lock(mutex_);
    calls_.push_back(id_);
  }
  int id_;
  // Refers to the fixture's list, so the calls of all fakes land in one sequence.
  std::vector<int>& calls_;
  std::mutex& mutex_;
};

class MirrorContentSourceTest : public ::testing::Test {
 protected:
  std::vector<int> calls_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSource>> fakes_;
  std::shared_ptr<Core::CapturingLogger> log_ = std::make_shared<Core::CapturingLogger>();

  // Appends to fakes_ and numbers the new fakes from 0. A test that calls it twice has to clear
  // fakes_ first, or fakes_[0] would still be a fake of the earlier mirror.
  MirrorContentSource Make(int count) {
    std::vector<std::shared_ptr<IContentSource>> sources;
    for (int i = 0; i < count; ++i) {
      fakes_.push_back(std::make_shared<FakeSource>(i, calls_, mutex_));
      sources.push_back(fakes_.back());
    }
    // Built directly in the caller's variable: the mutex inside makes the class neither copyable
    // nor movable, so a named local could not be returned.
    return MirrorContentSource(sources, log_);
  }
  // Empties the list as it reads it, so each check sees only the calls since the last one.
  std::vector<int> TakeCalls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  static void FailGeneral(const std::stop_token&) { throw Core::IOException("broken pipe"); }
};

TEST_F(MirrorContentSourceTest, FailingSourceIsPenalisedAndTriedLastOnLaterCalls) {
  auto mirror = Make(3);
  fakes_[0]->behaviour = FailGeneral;
  auto bytes = mirror.GetBytes("k", {});
  // Byte 1 is the answer of source 1, the first one after the failing source 0.
  EXPECT_EQ(bytes, std::vector<std::byte>{std::byte{1}});
  EXPECT_EQ(TakeCalls(), (std::vector<int>{0, 1}));
  EXPECT_EQ(mirror.Order(), (std::vector<std::size_t>{1, 2, 0}));

  auto entries = log_->Entries();
  // Only the failure is logged; the success of source 1 adds no entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, Core::LogLevel::Warning);
  EXPECT_EQ(entries[0].Template, MirrorFailureWarning);
  ASSERT_EQ(entries[0].Fields.size(), 2u);
  EXPECT_EQ(entries[0].Fields[0].Value, "0");
  EXPECT_EQ(entries[0].Fields[1].Value, "k");
  EXPECT_TRUE(entries[0].Error);

  // Source 1 now fails too: the next pass runs 1, 2 and is served by 2.
  fakes_[1]->behaviour = FailGeneral;
  mirror.DownloadToFile("k", "unused", std::nullopt, nullptr, {});
  EXPECT_EQ(TakeCalls(), (std::vector<int>{1, 2}));
  // Source 0 stands before 1 because penalised sources are sorted by index. Here that agrees with
  // the sequence in which they failed; the next test tells the two apart.
  EXPECT_EQ(mirror.Order(), (std::vector<std::size_t>{2, 0, 1}));
}

TEST_F(MirrorContentSourceTest, OrderPutsPenalisedSourcesLastInListOrder) {
  auto mirror = Make(3);
  mirror.Penalize(2);
  mirror.Penalize(0);
  // Penalising a source twice must not list it twice in Order.
  mirror.Penalize(0);
  // 2 was penalised before 0 but comes after it, so the time of the penalty plays no part.
  EXPECT_EQ(mirror.Order(), (std::vector<std::size_t>{1, 0, 2}));
  mirror.Penalize(1);
  EXPECT_EQ(mirror.Order(), (std::vector<std::size_t>{0, 1, 2}));
  // Every source penalised: a pass tries them in list order, the first success serves.
  fakes_[0]->behaviour = FailGeneral;
  EXPECT_EQ(mirror.GetBytes("k", {}), std::vector<std::byte>{std::byte{1}});
  EXPECT_EQ(TakeCalls(), (std::vector<int>{0, 1}));
}

// Three kinds of failure in one pass: a general error, a missing key and a time-out. Only the last
// one, from source 2, ends up inside the exception.
TEST_F(MirrorContentSourceTest, AllFailingGivesNotFoundWithTheLastFailureInside) {
  auto mirror = Make(3);
  fakes_[0]->behaviour = FailGeneral;
  fakes_[1]->behaviour = [](const std::stop_token&) { throw ContentNotFoundException("k"); };
  fakes_[2]->behaviour = [](const std::stop_token&) { throw Core::TimeoutException("slow"); };
  try {
    mirror.GetBytes("k", {});
    FAIL() << "no error";
  } catch (const ContentNotFoundException& e) {
    EXPECT_EQ(e.Key(), "k");
    ASSERT_TRUE(e.InnerException());
    EXPECT_THROW(std::rethrow_exception(e.InnerException()), Core::TimeoutException);
  }
  EXPECT_EQ(TakeCalls(), (std::vector<int>{0, 1, 2}));
  // Not-found is recorded without penalty or warning; the others are penalised.
  EXPECT_EQ(mirror.Order(), (std::vector<std::size_t>{1, 0, 2}));
  // One warning each for sources 0 and 2, none for the missing key on source 1.
  EXPECT_EQ(log_->Entries().size(), 2u);
}

// When every source failed, the error names the last failure's kind and
// text, not a missing key, unless the last source did not hold the key; it
// stays a not-found error with that failure inside for callers that only ask
// whether the content came.
TEST_F(MirrorContentSourceTest, AllFailingNamesTheLastFailure) {
  struct Case {
    const char* name;
    // Behaviour of the second and last source; the first always fails with "broken pipe", which
    // must not show up in the message.
    std::function<void(const std::stop_token&)> last;
    std::string expected_message;
  };
  const std::vector<Case> cases = {
      {"hash mismatch",
       [](const std::stop_token&) { throw Abstractions::HashMismatchException("k", "aa", "bb"); },
       "No content source delivered 'k'; the last one failed with a hash mismatch: "
       "Hash mismatch on k: expected aa, actual bb"},
      {"failure status",
       [](const std::stop_token&) {
         throw Core::HttpRequestException("The content host answered 500 for http://h/k", 500);
       },
       "No content source delivered 'k'; the last one failed with HTTP status 500: "
       "The content host answered 500 for http://h/k"},
      {"cut body",
       [](const std::stop_token&) { throw Core::IOException("Transferred a partial file (http://h/k)"); },
       "No content source delivered 'k'; the last one failed with an I/O error: "
       "Transferred a partial file (http://h/k)"},
      {"time-out",
       [](const std::stop_token&) { throw Core::TimeoutException("No response headers from http://h"); },
       "No content source delivered 'k'; the last one failed with a time-out: No response headers from http://h"},
      {"over the limit",
       [](const std::stop_token&) { throw Abstractions::ContentTooLargeException("k", 10); },
       "No content source delivered 'k'; the last one failed with an object over its size limit: "
       "The object 'k' is larger than the limit of 10 bytes"},
      {"missing on the last source", [](const std::stop_token&) { throw ContentNotFoundException("k"); },
       "Content not found: 'k'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways of fetching go through the same failover, so they must end in the same error.
    for (bool download : {false, true}) {
      // Make appends, so without this the indices below would set behaviours on fakes of an
      // earlier mirror.
      fakes_.clear();
      auto mirror = Make(2);  // fresh: no source penalised yet, so source 1 is the last asked
      fakes_[0]->behaviour = FailGeneral;
      fakes_[1]->behaviour = c.last;
      try {
        if (download)
          mirror.DownloadToFile("k", "unused", std::nullopt, nullptr, {});
        else
          mirror.GetBytes("k", {});
        ADD_FAILURE() << "no error";
      } catch (const ContentNotFoundException& e) {
        EXPECT_EQ(e.Message(), c.expected_message);
        EXPECT_EQ(e.Key(), "k");
        ASSERT_TRUE(e.InnerException());
        // Runs the behaviour once more to get the original exception and compares its text with
        // that of the inner error, which shows the failure is kept unchanged.
        try {
          c.last({});
        } catch (const std::exception& original) {
          EXPECT_EQ(Core::DescribeError(e.InnerException()), original.what());
        }
      }
    }
  }
}

// The stop is requested while source 0 is being asked, so the cancellation is the caller's own. It
// must pass through as it is: source 1 is not asked, nobody is penalised and nothing is logged.
TEST_F(MirrorContentSourceTest, CallerStopEndsTheFailoverWithoutPenalty) {
  auto mirror = Make(2);
  std::stop_source stop;
  fakes_[0]->behaviour = [&](const std::stop_token&) {
    stop.request_stop();
    throw Core::OperationCanceledException("canceled");
  };
  EXPECT_THROW(mirror.GetBytes("k", stop.get_token()), Core::OperationCanceledException);
  EXPECT_EQ(TakeCalls(), (std::vector<int>{0}));
  EXPECT_EQ(mirror.Order(), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(log_->Entries().empty());
}

// Same exception type as in the test before, but the empty token never reports a stop. The mirror
// therefore treats it as a fault of source 0, penalises it and goes on to source 1.
TEST_F(MirrorContentSourceTest, CancellationTheCallerDidNotAskForIsAnOrdinaryFailure) {
  auto mirror = Make(2);
  fakes_[0]->behaviour = [](const std::stop_token&) { throw Core::OperationCanceledException("inner timer"); };
  EXPECT_EQ(mirror.GetBytes("k", {}), std::vector<std::byte>{std::byte{1}});
  EXPECT_EQ(mirror.Order(), (std::vector<std::size_t>{1, 0}));
}

TEST_F(MirrorContentSourceTest, EmptySourceListIsRefused) {
  try {
    // The null logger does no harm here: the constructor puts a NullLogger in its place before it
    // looks at the list.
    MirrorContentSource mirror({}, nullptr);
    FAIL() << "built";
  } catch (const Core::ArgumentException& e) {
    EXPECT_EQ(e.Message(), EmptySourceListMessage);
  }
}

// Two loopback hosts: the first stalls after 3,000 bytes, the second resumes
// the part file from there and the file verifies.
TEST(MirrorFailoverTest, SecondHostResumesWhereTheStalledFirstStopped) {
  TolvarTest::TempDir dir;
  const std::string object = TolvarTest::PatternBytes(20000);
  TolvarTest::ContentHost first(dir / "a");
  TolvarTest::ContentHost second(dir / "b");
  // Both hosts must hold identical bytes, since the finished file is put together from parts of
  // each.
  first.Put("pkg/obj", object);
  second.Put("pkg/obj", object);
  TolvarTest::KeyBehaviour stall;
  stall.StallAfter = 3000;
  first.SetBehaviour("pkg/obj", stall);

  auto http = std::make_shared<HttpClient>();
  auto log = std::make_shared<Core::CapturingLogger>();
  // The short times let the stalled transfer fail quickly instead of holding up the test run.
  MirrorContentSource mirror({std::make_shared<HttpContentSource>(first.Host(), http, "http", 2s, 300ms),
                              std::make_shared<HttpContentSource>(second.Host(), http, "http", 2s, 300ms)},
                             log);
  std::vector<ContentProgress> reports;
  auto dest = dir / "out" / "obj";
  // The hash covers the whole object, so a gap or an overlap at the join between the two hosts
  // would fail the download.
  mirror.DownloadToFile("pkg/obj", dest, Crypto::Sha256Hasher::HashHex(std::string_view(object)),
                        [&](const ContentProgress& p) { reports.push_back(p); }, {});

  EXPECT_EQ(TolvarTest::ReadFileText(dest), object);
  ASSERT_EQ(first.RequestsFor("pkg/obj").size(), 1u);
  // An empty Range means the first request asked for the object from its start.
  EXPECT_EQ(first.RequestsFor("pkg/obj")[0].Range, "");
  ASSERT_EQ(second.RequestsFor("pkg/obj").size(), 1u);
  // Bytes 0 to 2999 are on disk already, so the second host is asked from offset 3000 on.
  EXPECT_EQ(second.RequestsFor("pkg/obj")[0].Range, "bytes=3000-");
  // Progress continues from the bytes already on disk.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (ContentProgress{20000, 20000}));
  // Looks for a report that counts the 3,000 earlier bytes and gives the size of the whole object
  // as total, not just that of the remainder.
  auto resumed = std::find_if(reports.begin(), reports.end(), [](const auto& p) { return p.TotalBytes == 20000 && p.BytesReceived > 3000; });
  ASSERT_NE(resumed, reports.end());
  EXPECT_EQ(mirror.Order(), (std::vector<std::size_t>{1, 0}));
  ASSERT_EQ(log->Entries().size(), 1u);
  // Rethrown to check its type: the stall was logged as an I/O error and not as a cancellation.
  EXPECT_THROW(std::rethrow_exception(log->Entries()[0].Error), Core::IOException);
}

}  // namespace
}  // namespace TolvarExpress::Content
