#include "Quarn.Installer/services/crash_report_client.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/exceptions.hpp"
#include "engine/manifests/json_value.hpp"
#include "test-support/post_receiver.hpp"
#include "test-support/wait_until.hpp"

namespace Quarn {
namespace {

using namespace std::chrono_literals;
namespace M = TolvarExpress::Manifests;
namespace Core = TolvarExpress::Core;
using SteadyClock = std::chrono::steady_clock;

std::string EndpointFor(int port) { return "http://public-key@127.0.0.1:" + std::to_string(port) + "/42"; }

// One item of an envelope: its header and its payload, both parsed.
struct Item {
  M::JsonValue Header;
  M::JsonValue Payload;
  std::string RawPayload;
};

struct Envelope {
  M::JsonValue Header;
  std::vector<Item> Items;
};

Envelope ParseEnvelope(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  Envelope envelope{M::ParseJson(lines.at(0)), {}};
  for (size_t i = 1; i + 1 < lines.size(); i += 2)
    envelope.Items.push_back({M::ParseJson(lines[i]), M::ParseJson(lines[i + 1]), lines[i + 1]});
  return envelope;
}

std::string Text(const M::JsonValue& object, std::string_view name) {
  const M::JsonValue* member = object.FindLast(name);
  if (member == nullptr) return "<missing>";
  return member->IsString() ? member->GetString() : member->IsNumber() ? member->NumberText()
                                                                        : (member->GetBoolean() ? "true" : "false");
}

std::exception_ptr NestedFailure() {
  auto inner = std::make_exception_ptr(Core::FormatException("bad base64 \xff"));
  return std::make_exception_ptr(Core::IOException("could not read the state", inner));
}

CrashReportingOptions PassAll(int port) {
  CrashReportingOptions options;
  options.Endpoint = EndpointFor(port);
  options.Release = "9.8.7";
  options.EventFilter = [](CrashEvent e, const CrashHint&) { return std::optional<CrashEvent>(std::move(e)); };
  options.TransactionFilter = [](CrashTransaction t, const CrashHint&) { return std::optional<CrashTransaction>(t); };
  options.TracesSampler = [](const SamplingContext&) { return 1.0; };
  return options;
}

TEST(CrashReportClientTest, EndpointTextsGiveTheEnvelopeAddressOrNothing) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"https://abc@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/"},
      {"http://abc:secret@127.0.0.1:9000/prefix/7", "http://127.0.0.1:9000/prefix/api/7/envelope/"},
      {"http://abc@127.0.0.1:9000/7/", "http://127.0.0.1:9000/api/7/envelope/"},
      {"", std::nullopt},
      {"ftp://abc@host/1", std::nullopt},
      {"file://abc@/etc/passwd", std::nullopt},
      {"http://host/1", std::nullopt},  // no key
      {"http://abc@host/", std::nullopt},  // no project
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto parsed = CrashEndpoint::Parse(c.endpoint);
    ASSERT_EQ(parsed.has_value(), c.url.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->EnvelopeUrl, *c.url);
      EXPECT_EQ(parsed->PublicKey, "abc");
    }
  }
}

TEST(CrashReportClientTest, EmptyEndpointSendsNothingAtAll) {
  TolvarTest::PostReceiver receiver;
  std::atomic<int> filtered{0};
  CrashReportingOptions options = PassAll(receiver.Port());
  options.Endpoint = "";
  options.EventFilter = [&](CrashEvent e, const CrashHint&) {
    ++filtered;
    return std::optional<CrashEvent>(std::move(e));
  };
  CrashReportClient client(options);
  EXPECT_FALSE(client.IsEnabled());
  client.StartSession();
  client.CaptureException(NestedFailure());
  client.CaptureTransaction("install", "run", std::chrono::system_clock::now(), std::chrono::system_clock::now());
  client.EndSession(SessionEndStatus::Exited);
  EXPECT_TRUE(client.Flush(1s));
  // Nothing was even prepared for sending (the filter sees every event that
  // would go out), and nothing arrived.
  EXPECT_EQ(filtered.load(), 0);
  EXPECT_TRUE(receiver.Posts().empty());
}

TEST(CrashReportClientTest, CapturedErrorIsSentAsAnEnvelopeWithItsChain) {
  TolvarTest::PostReceiver receiver;
  CrashReportClient client(PassAll(receiver.Port()));
  ASSERT_TRUE(client.IsEnabled());
  client.CaptureException(NestedFailure());
  ASSERT_TRUE(client.Flush(5s));
  auto posts = receiver.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Path, "/api/42/envelope/");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_NE(posts[0].Header("X-Sentry-Auth").find("sentry_key=public-key"), std::string::npos);
  EXPECT_NE(posts[0].Header("X-Sentry-Auth").find("sentry_version=7"), std::string::npos);

  Envelope envelope = ParseEnvelope(posts[0].Body);
  ASSERT_EQ(envelope.Items.size(), 1u);
  const Item& item = envelope.Items[0];
  EXPECT_EQ(Text(item.Header, "type"), "event");
  EXPECT_EQ(Text(item.Header, "length"), std::to_string(item.RawPayload.size()));
  EXPECT_EQ(Text(envelope.Header, "event_id"), Text(item.Payload, "event_id"));
  EXPECT_EQ(Text(item.Payload, "event_id").size(), 32u);
  EXPECT_EQ(Text(item.Payload, "release"), "9.8.7");
  EXPECT_EQ(Text(item.Payload, "level"), "error");
  const auto& values = item.Payload.FindLast("exception")->FindLast("values")->Items();
  ASSERT_EQ(values.size(), 2u);
  // Innermost cause first; a message that is not UTF-8 still makes valid JSON.
  EXPECT_EQ(Text(values[0], "type"), "TolvarExpress::Core::FormatException");
  EXPECT_EQ(Text(values[0], "value"), "bad base64 \xEF\xBF\xBD");
  EXPECT_EQ(Text(values[1], "type"), "TolvarExpress::Core::IOException");
  EXPECT_EQ(Text(values[1], "value"), "could not read the state");
}

TEST(CrashReportClientTest, FiltersAndSamplerDecideWhatIsSent) {
  TolvarTest::PostReceiver receiver;
  CrashReportingOptions options = PassAll(receiver.Port());
  std::exception_ptr seen;
  options.EventFilter = [&](CrashEvent e, const CrashHint& hint) -> std::optional<CrashEvent> {
    seen = hint.Error;
    if (e.Exceptions.back().Value == "drop me") return std::nullopt;
    e.Level = "fatal";
    return e;
  };
  double rate = 0.0;
  options.TracesSampler = [&](const SamplingContext& context) { return context.TransactionName == "kept" ? rate : 0.0; };
  int transaction_filter_calls = 0;
  options.TransactionFilter = [&](CrashTransaction t, const CrashHint&) -> std::optional<CrashTransaction> {
    ++transaction_filter_calls;
    if (t.Operation == "dropped by filter") return std::nullopt;
    return t;
  };
  CrashReportClient client(options);
  auto dropped = std::make_exception_ptr(std::runtime_error("drop me"));
  client.CaptureException(dropped);
  EXPECT_EQ(seen, dropped);
  client.CaptureException(std::make_exception_ptr(std::runtime_error("keep me")));
  auto now = std::chrono::system_clock::now();
  client.CaptureTransaction("kept", "run", now, now + 1s);  // rate 0.0: not sampled, filter not asked
  EXPECT_EQ(transaction_filter_calls, 0);
  rate = 1.0;
  client.CaptureTransaction("kept", "dropped by filter", now, now + 1s);
  client.CaptureTransaction("kept", "run", now, now + 1s);
  EXPECT_EQ(transaction_filter_calls, 2);
  ASSERT_TRUE(client.Flush(5s));
  auto posts = receiver.Posts();
  ASSERT_EQ(posts.size(), 2u);
  Envelope event = ParseEnvelope(posts[0].Body);
  EXPECT_EQ(Text(event.Items.at(0).Payload, "level"), "fatal");
  Envelope transaction = ParseEnvelope(posts[1].Body);
  EXPECT_EQ(Text(transaction.Items.at(0).Header, "type"), "transaction");
  EXPECT_EQ(Text(transaction.Items.at(0).Payload, "transaction"), "kept");
}

TEST(CrashReportClientTest, SessionIsSentOnlyBetweenStartAndEnd) {
  TolvarTest::PostReceiver receiver;
  CrashReportClient client(PassAll(receiver.Port()));
  client.EndSession(SessionEndStatus::Exited);  // never started: nothing
  client.StartSession();
  client.StartSession();  // already running: nothing new
  client.CaptureException(std::make_exception_ptr(std::runtime_error("counted")));
  client.EndSession(SessionEndStatus::Exited);
  client.EndSession(SessionEndStatus::Exited);
  ASSERT_TRUE(client.Flush(5s));
  auto posts = receiver.Posts();
  ASSERT_EQ(posts.size(), 3u);
  Envelope started = ParseEnvelope(posts[0].Body);
  Envelope ended = ParseEnvelope(posts[2].Body);
  ASSERT_EQ(Text(started.Items.at(0).Header, "type"), "session");
  const M::JsonValue& first = started.Items[0].Payload;
  const M::JsonValue& last = ended.Items.at(0).Payload;
  EXPECT_EQ(Text(first, "status"), "ok");
  EXPECT_EQ(Text(first, "init"), "true");
  EXPECT_EQ(Text(last, "status"), "exited");
  EXPECT_EQ(Text(last, "init"), "false");
  EXPECT_EQ(Text(last, "errors"), "1");
  EXPECT_EQ(Text(first, "sid"), Text(last, "sid"));
  EXPECT_EQ(Text(*last.FindLast("attrs"), "release"), "9.8.7");
}

// Only floors and hang limits are checked: giving up early, or waiting out a
// delivery whose own limit is ten minutes, is the fault; load only adds time.
TEST(CrashReportClientTest, FlushGivesUpAtItsLimitWhenTheServiceNeverAnswers) {
  TolvarTest::BlackHole hole;
  auto started = SteadyClock::now();
  {
    CrashReportingOptions options = PassAll(hole.Port());
    options.SendTimeout = TolvarTest::HungTestLimit * 10;
    CrashReportClient client(options);
    client.CaptureException(std::make_exception_ptr(std::runtime_error("stuck")));
    auto flush_started = SteadyClock::now();
    EXPECT_FALSE(client.Flush(1s));
    EXPECT_GE(SteadyClock::now() - flush_started, 950ms);
  }
  // Closing the client ends the delivery in progress rather than waiting it out.
  EXPECT_LT(SteadyClock::now() - started, TolvarTest::HungTestLimit);
}

TEST(CrashReportClientTest, CapturesFromManyThreadsNeverFailTheCaller) {
  TolvarTest::PostReceiver receiver;
  CrashReportingOptions options = PassAll(receiver.Port());
  options.EventFilter = [](CrashEvent e, const CrashHint&) -> std::optional<CrashEvent> {
    if (e.Exceptions.empty()) throw std::runtime_error("a filter that fails");
    return e;
  };
  CrashReportClient client(options);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) client.CaptureException(std::make_exception_ptr(t * 100 + i));  // not a std::exception
    });
  for (auto& thread : threads) thread.join();
  client.CaptureException(nullptr);  // no error at all: the failing filter is swallowed
  ASSERT_TRUE(client.Flush(10s));
  auto posts = receiver.Posts();
  ASSERT_EQ(posts.size(), 20u);
  Envelope envelope = ParseEnvelope(posts[0].Body);
  EXPECT_EQ(Text(envelope.Items.at(0).Payload.FindLast("exception")->FindLast("values")->Items().at(0), "type"), "int");
}

}  // namespace
}  // namespace Quarn
