/*
 * Pins down how mirrors are ranked for a client region, sorted and wrapped into a failover source,
 * and how that region is read from a locale name or the environment. The ranking, ordering and
 * locale tests are tables whose rows run through one loop, with a trace naming the row's input or
 * title. Small helpers build entries from just the fields a row cares about and reduce a sorted
 * list to its hosts. The last test changes the process environment, so its steps depend on their
 * order.
 */
#include "engine/content/mirror_resolver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/content/mirror_content_source.hpp"
#include "test-support/scoped_env.hpp"

namespace TolvarExpress::Content {
namespace {

using Manifests::MirrorEntry;
using Regions = std::optional<std::vector<std::string>>;

MirrorEntry Mirror(std::string host, Regions regions = std::nullopt, int priority = 0) {
  MirrorEntry m;
  m.Host = std::move(host);
  m.Regions = std::move(regions);
  m.Priority = priority;
  return m;
}

std::vector<std::string> Hosts(const std::vector<MirrorEntry>& mirrors) {
  std::vector<std::string> hosts;
  for (const auto& m : mirrors) hosts.push_back(m.Host);
  return hosts;
}

TEST(MirrorResolverTest, RegionRankTable) {
  struct Case {
    Regions regions;
    std::optional<std::string> region;
    int rank;
  };
  // An exact match outranks the wildcard, so a list holding both "*" and "DE" gives 2 for "DE",
  // not 1. The wildcard is a whole entry and not a pattern: "**" gives 0. Without a client region,
  // a list naming only "FR" still gives 0.
  const Case cases[] = {
      {std::nullopt, "DE", 1},
      {std::vector<std::string>{}, "DE", 1},
      {std::vector<std::string>{"*"}, std::nullopt, 1},
      {std::vector<std::string>{"de"}, "DE", 2},
      {std::vector<std::string>{"*", "DE"}, "DE", 2},
      {std::vector<std::string>{"DE "}, "DE", 0},  // stored entries are not trimmed
      {std::vector<std::string>{"FR"}, "DE", 0},
      {std::vector<std::string>{"FR"}, std::nullopt, 0},
      {std::vector<std::string>{"**"}, "DE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region.value_or("(none)"));
    EXPECT_EQ(MirrorResolver::RegionRank(Mirror("h", c.regions), c.region), c.rank);
  }
}

TEST(MirrorResolverTest, OrderingTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<MirrorEntry> mirrors;
    std::optional<std::string> region;
    V expected;
  };
  // In the first row the ranks for "DE" are B 2, A 1 and C 0, so B leads despite the worst
  // priority, 10, and C comes last despite the best, -5. Priority counts only between equal ranks,
  // and the host only between equal priorities.
  const Case cases[] = {
      {"region beats priority beats the rest",
       {Mirror("A"), Mirror("B", V{"de"}, 10), Mirror("C", V{"FR"}, -5)},
       "DE",
       {"B", "A", "C"}},
      {"client region normalised", {Mirror("x"), Mirror("y", V{"de"})}, " de ", {"y", "x"}},
      {"no client region: listed regions rank last",
       {Mirror("listed", V{"DE"}, -100), Mirror("open"), Mirror("wild", V{"*"}, 1)},
       std::nullopt,
       {"open", "wild", "listed"}},
      {"signed priorities", {Mirror("p5", Regions{}, 5), Mirror("p0"), Mirror("m1", Regions{}, -1)}, "DE",
       {"m1", "p0", "p5"}},
      {"host tie-break is ordinal", {Mirror("b"), Mirror("a"), Mirror("B")}, std::nullopt, {"B", "a", "b"}},
      {"empty", {}, "DE", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hosts(MirrorResolver::OrderMirrors(c.mirrors, c.region)), c.expected);
  }
}

// Both "same" entries tie on rank, priority and host, and differ only in scheme, which shows
// whether the sort kept them in order. "aaa" has the smallest host but priority 2, so it must
// leave its place between them and go last.
TEST(MirrorResolverTest, EqualEntriesKeepConfigurationOrder) {
  auto first = Mirror("same", std::nullopt, 1);
  first.Scheme = "http";
  auto second = Mirror("same", std::nullopt, 1);
  second.Scheme = "https";
  auto ordered = MirrorResolver::OrderMirrors(std::vector{first, Mirror("aaa", std::nullopt, 2), second}, "DE");
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0], first);
  EXPECT_EQ(ordered[1], second);
}

TEST(MirrorResolverTest, BuildWrapsOneHttpSourcePerMirrorInOrder) {
  Manifests::ConfigManifest config;
  config.Mirrors = {Mirror("far.example", std::vector<std::string>{"US"}), Mirror("near.example/", std::vector<std::string>{"DE"})};
  // Only the second entry gets a scheme, so the https expected for the other one comes from the
  // entry's default.
  config.Mirrors[1].Scheme = "http";
  auto source = MirrorResolver::Build(config, std::make_shared<HttpClient>(), "de", nullptr);
  auto* mirror = dynamic_cast<MirrorContentSource*>(source.get());
  ASSERT_NE(mirror, nullptr);
  ASSERT_EQ(mirror->Sources().size(), 2u);
  // These pointers are borrowed from the source, which must stay alive while they are used. The
  // near mirror is configured second but expected first, since its region matches "de".
  auto* near = dynamic_cast<HttpContentSource*>(mirror->Sources()[0].get());
  auto* far = dynamic_cast<HttpContentSource*>(mirror->Sources()[1].get());
  ASSERT_TRUE(near && far);
  EXPECT_EQ(near->BaseUrl(), "http://near.example");
  EXPECT_EQ(far->BaseUrl(), "https://far.example");
  EXPECT_EQ(near->ResponseTimeout(), HttpContentSource::DefaultResponseTimeout);
  EXPECT_EQ(near->StallTimeout(), HttpContentSource::DefaultStallTimeout);
}

TEST(MirrorResolverTest, BuildWithoutMirrorsFails) {
  try {
    MirrorResolver::Build(Manifests::ConfigManifest{}, std::make_shared<HttpClient>(), "DE");
    FAIL() << "built";
  } catch (const Abstractions::TolvarException& e) {
    EXPECT_EQ(e.Message(), NoMirrorsMessage);
    EXPECT_FALSE(e.InnerException());
  }
}

TEST(MirrorResolverTest, RegionFromLocaleTable) {
  struct Case {
    const char* locale;
    std::optional<std::string> region;
  };
  // The territory is upper-cased, so "en_us" gives "US". A numeric one such as "419" is not a
  // two-letter region and gives none.
  const Case cases[] = {
      {"de_DE.UTF-8", "DE"}, {"pt_BR", "BR"},       {"ca_ES@valencia", "ES"}, {"en_us.utf8", "US"},
      {"C", std::nullopt},   {"POSIX", std::nullopt}, {"C.UTF-8", std::nullopt}, {"es_419.UTF-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(MirrorResolver::RegionFromLocale(c.locale), c.region);
  }
}

// The first set of LC_ALL, LC_MESSAGES and LANG decides, as for messages.
TEST(MirrorResolverTest, CurrentRegionFollowsTheLocaleEnvironment) {
  TolvarTest::ScopedEnv lc_all("LC_ALL", std::nullopt);
  TolvarTest::ScopedEnv lc_messages("LC_MESSAGES", "fr_CA.UTF-8");
  TolvarTest::ScopedEnv lang("LANG", "de_DE.UTF-8");
  EXPECT_EQ(MirrorResolver::CurrentRegion(), "CA");
  ::setenv("LC_ALL", "C", 1);
  // A variable that is set decides even when it yields no region: "C" in LC_ALL gives none, and
  // the lookup does not fall through to "fr_CA" in LC_MESSAGES.
  EXPECT_EQ(MirrorResolver::CurrentRegion(), std::nullopt);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(MirrorResolver::CurrentRegion(), "DE");
}

}  // namespace
}  // namespace TolvarExpress::Content
