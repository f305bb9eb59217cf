#include "engine/update/rollback_guard.hpp"

#include <gtest/gtest.h>

#include "engine/abstractions/tolvar_exception.hpp"

namespace TolvarExpress::Engine {
namespace {

struct RollbackCase {
  const char* name;
  const char* release_channel;
  std::int64_t release_seq;
  bool allow_rollback;
  bool refused;
};

class RollbackGuardTest : public ::testing::TestWithParam<RollbackCase> {};

// Installed: channel "stable", sequence 7.
TEST_P(RollbackGuardTest, RefusesOnlyALowerSequenceOnTheInstalledChannel) {
  const auto& c = GetParam();
  Manifests::LocalInstallState installed;
  installed.Channel = "stable";
  installed.ReleaseSeq = 7;
  Manifests::ReleaseManifest release;
  release.Channel = c.release_channel;
  release.ReleaseSeq = c.release_seq;
  release.ReleaseId = "r";
  if (!c.refused) {
    EXPECT_NO_THROW(CheckRollback(release, installed, c.allow_rollback));
    return;
  }
  try {
    CheckRollback(release, installed, c.allow_rollback);
    FAIL() << "not refused";
  } catch (const Abstractions::TolvarException& e) {
    EXPECT_STREQ(e.what(), ("Rollback refused: release sequence " + std::to_string(c.release_seq) +
                            " is below the installed 7 on channel stable")
                               .c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollbackGuardTest,
    ::testing::Values(RollbackCase{"LowerSameChannel", "stable", 6, false, true},
                      RollbackCase{"LowerSameChannelOtherCase", "STABLE", 3, false, true},
                      RollbackCase{"LowerWithAllowRollback", "Stable", 6, true, false},
                      RollbackCase{"EqualSequence", "stable", 7, false, false},
                      RollbackCase{"HigherSequence", "stable", 8, false, false},
                      RollbackCase{"LowerOtherChannel", "beta", 1, false, false},
                      RollbackCase{"NegativeSequence", "stable", -1, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TolvarExpress::Engine
