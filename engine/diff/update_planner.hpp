#pragma once
// What an update has to do: per package of the release and of the install
// state, keep, install (or update) or remove it, in the order the work must
// run (every removal first, then each package after the packages it depends
// on), and whether the bootstrapper version changes. Pure computation over
// its inputs; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/manifests/local_install_state.hpp"
#include "engine/manifests/package_ref.hpp"
#include "engine/manifests/release_manifest.hpp"

namespace TolvarExpress::Diff {

// The opening and the closing of the dependency-cycle error; the package at
// which the cycle closed stands between them.
inline constexpr std::string_view DependencyCycleMessage = "Dependency cycle at package '";
inline constexpr std::string_view NameCloser = "'";

enum class PackageAction : std::int32_t {
  Keep = 0,     // installed with the release's version
  Install = 1,  // not installed, or installed with another version
  Remove = 2,   // installed but no longer in the release
};

struct PackagePlan {
  std::string Name;
  PackageAction Action = PackageAction::Keep;
  // The release's reference; none for PackageAction::Remove.
  std::optional<Manifests::PackageRef> Target;
  // None when the package is not installed.
  std::optional<std::string> InstalledVersion;

  friend bool operator==(const PackagePlan&, const PackagePlan&) = default;
};

struct UpdatePlan {
  // In execution order.
  std::vector<PackagePlan> Packages;
  bool BootstrapperUpdate = false;

  // The bootstrapper changes or some package plan is not Keep.
  bool HasWork() const noexcept;
  // The package plans that are not Keep, in plan order.
  std::vector<PackagePlan> Actionable() const;

  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

class UpdatePlanner {
 public:
  // Package versions are compared as text, ignoring ASCII case (1.0.0-RC1 is
  // kept for 1.0.0-rc1); they are not parsed. BootstrapperUpdate: a target is
  // given and differs from current (none differs from every target).
  //   Core::ArgumentException    the release names one package twice
  //   TolvarException            a dependency cycle (DependencyCycleMessage)
  static UpdatePlan Plan(const Manifests::ReleaseManifest& release, const Manifests::LocalInstallState& state,
                         const std::optional<std::string>& current_bootstrapper_version,
                         const std::optional<std::string>& target_bootstrapper_version);

  // The removals by name descending, then the plans of release packages in
  // depth-first post-order: dependencies before dependents, ties broken by
  // ascending name at every level. A dependency that names no plan is
  // skipped. Iterative, so a long dependency chain costs no native stack.
  //   Core::ArgumentException    two plans or two release packages share a name
  //   TolvarException            a dependency cycle, naming the package at
  //                              which it closed
  static std::vector<PackagePlan> OrderByDependencies(std::span<const PackagePlan> plans,
                                                      const Manifests::ReleaseManifest& release);
};

}  // namespace TolvarExpress::Diff
