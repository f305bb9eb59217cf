/*
 * Checks the UpdateProgress values that DownloadProgressAdapter hands to its sink, together with
 * the fixed phase and item texts. Each table row goes through the adapter twice, by Report and by
 * the sink from AsContentSink, and both must give the same value.
 */
#include "engine/update/update_progress.hpp"

#include <gtest/gtest.h>

#include <set>

namespace TolvarExpress::Engine {
namespace {

using Abstractions::ContentProgress;

TEST(UpdateProgressTest, PhaseAndItemTextsAreDistinct) {
  // The set drops duplicates, so a size of 6 proves that no two texts are equal.
  std::set<std::string_view> texts{StartPhase, DownloadPhase, ApplyPhase, DonePhase, MonolithItem, BootstrapperItem};
  EXPECT_EQ(texts.size(), 6u);
  for (auto text : texts) EXPECT_FALSE(text.empty());
}

TEST(UpdateProgressTest, AdapterTotalAndFractionTable) {
  struct Case {
    std::int64_t Bytes;
    std::optional<std::int64_t> ReportedTotal;
    std::int64_t Declared;
    // The reported total if above zero, else the declared size if above zero, else nothing: -1
    // with -5 gives none.
    std::optional<std::int64_t> Total;
    std::optional<double> Fraction;
  };
  for (const auto& c : std::vector<Case>{
           {1000, 4000, 5000, 4000, 0.25},             // the report's own total wins
           {1000, 0, 5000, 5000, 0.2},                 // total 0: the declared size
           {2500, std::nullopt, 5000, 5000, 0.5},      // no total: the declared size
           {100, std::nullopt, 0, std::nullopt, std::nullopt},  // neither known
           {100, -1, -5, std::nullopt, std::nullopt},
           {0, 10, 0, 10, 0.0},
           {6000, std::nullopt, 5000, 5000, 1.2},      // not clamped
       }) {
    std::vector<UpdateProgress> seen;
    DownloadProgressAdapter adapter([&](const UpdateProgress& p) { seen.push_back(p); }, MonolithItem, c.Declared);
    adapter.Report(ContentProgress{c.Bytes, c.ReportedTotal});
    adapter.AsContentSink()(ContentProgress{c.Bytes, c.ReportedTotal});
    ASSERT_EQ(seen.size(), 2u);
    UpdateProgress expected{std::string(DownloadPhase), std::string(MonolithItem), c.Bytes, c.Total, c.Fraction};
    // The -99 only marks an absent reported total in the failure message; no row reports that
    // number.
    EXPECT_EQ(seen[0], expected) << c.Bytes << " of " << c.ReportedTotal.value_or(-99) << ", declared " << c.Declared;
    EXPECT_EQ(seen[1], expected);
  }
}

TEST(UpdateProgressTest, AdapterWithoutSinkDoesNothing) {
  // Without a sink, Report must return quietly and AsContentSink must give a sink that tests
  // false.
  DownloadProgressAdapter adapter(nullptr, BootstrapperItem, 10);
  adapter.Report(ContentProgress{1, 10});
  EXPECT_FALSE(adapter.AsContentSink());
}

}  // namespace
}  // namespace TolvarExpress::Engine
