/*
 * Checks the name's layout against a fixed clock, and that names stay distinct when the clock
 * stands still and only the GUID part can differ.
 */
#include "engine/update/transaction_id.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test-support/fixed_clock.hpp"

namespace TolvarExpress::Engine {
namespace {

using namespace std::chrono;

TEST(TransactionIdTest, UtcTimeThenSeparatorThenGuidCutToLength) {
  // 2026-03-04 05:06:07.890 UTC: the sub-second part is not written.
  TolvarTest::FixedClock clock(sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{890});
  const std::string id = NewTransactionId(clock);
  ASSERT_EQ(id.size(), TxnIdLength);
  EXPECT_EQ(id.substr(0, 17), "20260304T050607Z-");
  for (char c : id.substr(17)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
}

TEST(TransactionIdTest, SameSecondStillGivesDistinctFolderNames) {
  TolvarTest::FixedClock clock(sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{59});
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(NewTransactionId(clock));
  // The set drops duplicates, so a single repeated name would leave fewer than 200.
  EXPECT_EQ(ids.size(), 200u);
  for (const auto& id : ids) {
    EXPECT_EQ(id.find_first_of("/\\:. "), std::string::npos) << id;
    // With position 0, rfind can match only at the start, which makes this a prefix check.
    EXPECT_EQ(id.rfind("20261231T235959Z-", 0), 0u) << id;
  }
}

}  // namespace
}  // namespace TolvarExpress::Engine
