#pragma once
// The test seams of the update floor, handed to a constructor once and never
// changed afterwards. A default-built value is the production behaviour.

#include <functional>
#include <stop_token>
#include <string>

#include "engine/manifests/release_manifest.hpp"
#include "engine/update/chunk_download.hpp"
#include "engine/update/update_options.hpp"
#include "engine/update/update_progress.hpp"
#include "engine/update/update_result.hpp"

namespace TolvarExpress::Engine {

// Brings the installed content up to date for the bootstrap flow: the
// monolith installer or the package update engine.
using ContentPath = std::function<UpdateOutcome(const Manifests::ReleaseManifest& release,
                                                const UpdateOptions& options, const UpdateProgressSink& progress,
                                                std::stop_token token)>;

struct UpdateSeams {
  // The wait between chunk download attempts; empty: the real wait.
  RetryWait RetryWaiter = {};
  // Handed to every commit's transaction runner, called at its crash points.
  std::function<void(const std::string& label)> CommitCrashHook = {};
  // Handed to every commit's transaction runner, called before each step
  // after its commit point (a raise fails that step).
  std::function<void(const std::string& label)> CommitFinishHook = {};
  // Runs just before the last move of a self-update swap (the new
  // bootstrapper into the installed slot); an exception from it counts as
  // that move failing.
  std::function<void()> BeforeFinalMove = {};
  // Runs in place of the bootstrap flow's real content path.
  ContentPath ContentPathOverride = {};
};

}  // namespace TolvarExpress::Engine
