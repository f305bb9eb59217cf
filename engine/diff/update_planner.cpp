/*
 * Turns a release and an install state into the ordered package actions of an update. Plan picks
 * an action for each released package by comparing versions, adds a removal for each installed
 * package the release dropped, and passes the unordered list to OrderByDependencies. That puts
 * removals first and walks the dependency graph depth first for the rest. The lookup maps borrow
 * names and pointers from the arguments instead of copying them, so the arguments must stay
 * unchanged during a call.
 */
#include "engine/diff/update_planner.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/ascii_case.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/name_comparer.hpp"

namespace TolvarExpress::Diff {

using Manifests::PackageRef;

namespace {

// Used through fmt::runtime, which skips the compile-time format check: a wrong placeholder here
// would only show when the error is raised.
constexpr std::string_view DuplicatePackageMessage = "The release lists the package '{}' more than once (release)";
constexpr std::string_view DuplicatePlanMessage = "Two package plans are named '{}' (plans)";

// Release package name -> its reference; a repeated name is the argument error.
std::map<std::string_view, const PackageRef*, NameComparer> IndexRelease(const Manifests::ReleaseManifest& release) {
  // Keys and values point into release.Packages, so the index is valid only while that vector
  // lives and is not resized.
  std::map<std::string_view, const PackageRef*, NameComparer> index;
  for (const auto& package : release.Packages)
    if (!index.emplace(package.Name, &package).second)
      throw Core::ArgumentException(fmt::format(fmt::runtime(DuplicatePackageMessage), package.Name));
  return index;
}

// InProgress marks a plan that is still on the walk's stack, Done one whose dependencies are all
// ordered. Telling them apart separates a cycle from a dependency that two packages share.
enum class Mark : std::uint8_t { Absent, InProgress, Done };

}  // namespace

bool UpdatePlan::HasWork() const noexcept {
  return BootstrapperUpdate || std::any_of(Packages.begin(), Packages.end(), [](const PackagePlan& p) {
           return p.Action != PackageAction::Keep;
         });
}

std::vector<PackagePlan> UpdatePlan::Actionable() const {
  std::vector<PackagePlan> actionable;
  std::copy_if(Packages.begin(), Packages.end(), std::back_inserter(actionable),
               [](const PackagePlan& p) { return p.Action != PackageAction::Keep; });
  return actionable;
}

UpdatePlan UpdatePlanner::Plan(const Manifests::ReleaseManifest& release, const Manifests::LocalInstallState& state,
                               const std::optional<std::string>& current_bootstrapper_version,
                               const std::optional<std::string>& target_bootstrapper_version) {
  // The state's map scans on lookup; an index keeps planning O(n log n).
  // Its keys compare exactly, as the state's own map does.
  std::map<std::string_view, const Manifests::InstalledPackage*, NameComparer> installed;
  for (const auto& [name, package] : state.Packages) installed.emplace(name, &package);
  // Also rejects repeated names before any plan is built. OrderByDependencies indexes the release
  // again because it can be called on its own.
  const auto released = IndexRelease(release);

  std::vector<PackagePlan> plans;
  plans.reserve(release.Packages.size() + state.Packages.size());
  for (const auto& ref : release.Packages) {
    auto it = installed.find(ref.Name);
    // Only equality counts, not which version is newer: with 2.0.0 installed and 1.0.0 released
    // the action is Install, so a release can take a package back to an older version.
    const bool same = it != installed.end() && Core::EqualsIgnoreCase(it->second->Version, ref.Version);
    plans.push_back(PackagePlan{ref.Name, same ? PackageAction::Keep : PackageAction::Install, ref,
                                it != installed.end() ? std::optional(it->second->Version) : std::nullopt});
  }
  for (const auto& [name, package] : state.Packages)
    if (!released.contains(name)) plans.push_back(PackagePlan{name, PackageAction::Remove, std::nullopt, package.Version});

  // Without a target this is false whatever the current version is. The order of the tests also
  // guards the two dereferences.
  const bool bootstrapper_update =
      target_bootstrapper_version &&
      (!current_bootstrapper_version ||
       !Core::EqualsIgnoreCase(*current_bootstrapper_version, *target_bootstrapper_version));
  return UpdatePlan{OrderByDependencies(plans, release), bootstrapper_update};
}

std::vector<PackagePlan> UpdatePlanner::OrderByDependencies(std::span<const PackagePlan> plans,
                                                            const Manifests::ReleaseManifest& release) {
  const auto released = IndexRelease(release);
  std::map<std::string_view, std::size_t, NameComparer> plan_of;
  for (std::size_t i = 0; i < plans.size(); ++i)
    if (!plan_of.emplace(plans[i].Name, i).second)
      throw Core::ArgumentException(fmt::format(fmt::runtime(DuplicatePlanMessage), plans[i].Name));

  // Every visited name names a plan, so marks are kept per plan.
  std::vector<Mark> marks(plans.size(), Mark::Absent);
  std::vector<PackagePlan> ordered;
  ordered.reserve(plans.size());

  // The plans a package depends on, ascending; names without a plan dropped.
  auto dependencies_of = [&](std::size_t plan) {
    std::vector<std::size_t> deps;
    auto it = released.find(plans[plan].Name);
    // A package outside the release, such as a removal, has no dependency list and ends its branch
    // of the walk.
    if (it == released.end()) return deps;
    std::vector<std::string_view> names(it->second->Deps.begin(), it->second->Deps.end());
    // Sorting makes the result independent of the order in which the release lists dependencies.
    // Repeated names stay in; the second visit finds the plan Done and does nothing.
    std::stable_sort(names.begin(), names.end(), NameComparer{});
    for (auto name : names)
      if (auto found = plan_of.find(name); found != plan_of.end()) deps.push_back(found->second);
    return deps;
  };

  // Depth-first post-order on an explicit stack: a frame is a plan whose
  // dependencies are being visited, and how many of them are done.
  struct Frame {
    std::size_t Plan;
    std::vector<std::size_t> Deps;
    std::size_t Next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::size_t plan) {
    // The plan is already on the stack, so the path has come back to it. For a -> b -> c -> b the
    // error names b, not the root a.
    if (marks[plan] == Mark::InProgress)
      throw Abstractions::TolvarException(std::string(DependencyCycleMessage) + plans[plan].Name +
                                          std::string(NameCloser));
    if (marks[plan] == Mark::Done) return;
    // Marked before its dependencies are looked at, so a package that depends on itself is caught
    // at its first dependency.
    marks[plan] = Mark::InProgress;
    stack.push_back(Frame{plan, dependencies_of(plan)});
  };

  // plan_of iterates the names ascending: the roots in order.
  for (const auto& [name, root] : plan_of) {
    if (!released.contains(name)) continue;  // removals are never roots
    enter(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.Next < top.Deps.size()) {
        enter(top.Deps[top.Next++]);  // may grow the stack: top is not used after
        continue;
      }
      // Copied out first because pop_back destroys the frame that top refers to.
      const std::size_t plan = top.Plan;
      stack.pop_back();
      marks[plan] = Mark::Done;
      // Reached once all dependencies are Done, which gives the post-order: for a -> b -> c the
      // frames pop as c, b, a. A removal can be entered as a dependency, but is left out here and
      // added below.
      if (plans[plan].Action != PackageAction::Remove) ordered.push_back(plans[plan]);
    }
  }

  std::vector<PackagePlan> result;
  result.reserve(plans.size());
  // Walking the map backwards yields removals by descending name, y before x.
  for (auto it = plan_of.rbegin(); it != plan_of.rend(); ++it)
    if (plans[it->second].Action == PackageAction::Remove) result.push_back(plans[it->second]);
  result.insert(result.end(), std::make_move_iterator(ordered.begin()), std::make_move_iterator(ordered.end()));
  return result;
}

}  // namespace TolvarExpress::Diff
