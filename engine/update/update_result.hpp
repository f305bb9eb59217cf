#pragma once
// What the package path of an update run did.

#include <cstdint>

#include "engine/diff/update_planner.hpp"

namespace TolvarExpress::Engine {

enum class UpdateOutcome : std::int32_t {
  NoChange = 0,  // nothing was committed
  Updated = 1,   // one transaction was committed
};

struct UpdateResult {
  UpdateOutcome Outcome = UpdateOutcome::NoChange;
  // The plan that was carried out.
  Diff::UpdatePlan Plan;
  // Transaction operations committed; 0 with NoChange.
  std::int32_t FileOperations = 0;

  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

}  // namespace TolvarExpress::Engine
