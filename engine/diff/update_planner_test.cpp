/*
 * Checks the planner by building small releases and install states, running Plan and comparing the
 * resulting actions, order, versions and errors. A parameterized table covers ordering and action
 * choice through compact "name:action" strings, while separate tests look at full plan contents,
 * the bootstrapper decision, HasWork and Actionable, cycles and repeated names. The last test
 * plans a very long dependency chain on a thread with a small stack, with errors carried back to
 * the test thread.
 */
#include "engine/diff/update_planner.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <stdexcept>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Diff {
namespace {

using Manifests::InstalledPackage;
using Manifests::LocalInstallState;
using Manifests::PackageRef;
using Manifests::ReleaseManifest;

// The defaults keep the tables short: {"c"} stands for version 1.0.0 without dependencies.
struct Pkg {
  std::string Name;
  std::string Version = "1.0.0";
  std::vector<std::string> Deps = {};
};

// Passes names through unchecked, repeats included, which the test for repeated packages relies
// on.
ReleaseManifest Release(const std::vector<Pkg>& packages) {
  ReleaseManifest release;
  for (const auto& p : packages) release.Packages.push_back(PackageRef{p.Name, p.Version, false, p.Deps, {}});
  return release;
}

LocalInstallState State(const std::vector<std::pair<std::string, std::string>>& installed) {
  LocalInstallState state;
  for (const auto& [name, version] : installed) state.Packages.Set(name, InstalledPackage{name, version, "", {}});
  return state;
}

// "name:action" per plan, in plan order.
std::vector<std::string> Order(const UpdatePlan& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan.Packages) {
    // Any action other than Keep or Install is shown as "remove", so a new PackageAction value
    // would need its own branch here.
    const char* action = p.Action == PackageAction::Keep ? "keep" : p.Action == PackageAction::Install ? "install" : "remove";
    out.push_back(p.Name + ":" + action);
  }
  return out;
}

// Label becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores, as GoogleTest requires.
struct PlanCase {
  std::string Label;
  std::vector<Pkg> Released;
  std::vector<std::pair<std::string, std::string>> Installed;
  std::vector<std::string> Expected;
};

class PlanOrderTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanOrderTest, ActionsAndOrder) {
  const auto& c = GetParam();
  auto plan = UpdatePlanner::Plan(Release(c.Released), State(c.Installed), std::nullopt, std::nullopt);
  EXPECT_EQ(Order(plan), c.Expected);
  EXPECT_FALSE(plan.BootstrapperUpdate);
}

// Roots are taken by ascending name. In KeepStaysInPlace base is done first, then mid, and top
// finds both finished. In SharedDependencyOnce root a pulls in c, skips its second mention of c,
// and b later finds c done, giving c, a, b.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanOrderTest,
    ::testing::Values(
        PlanCase{"Empty", {}, {}, {}},
        PlanCase{"VersionsCompareIgnoringCase", {{"app", "1.0.0-rc1"}}, {{"app", "1.0.0-RC1"}}, {"app:keep"}},
        PlanCase{"OtherVersionIsInstall", {{"app", "1.0.1"}}, {{"app", "1.0.0"}}, {"app:install"}},
        PlanCase{"ChainAfterRemoval",
                 {{"a", "1.0.0", {"b"}}, {"b", "1.0.0", {"c"}}, {"c"}},
                 {{"z", "2.0.0"}},
                 {"z:remove", "c:install", "b:install", "a:install"}},
        PlanCase{"TiesAscending", {{"b"}, {"a"}}, {}, {"a:install", "b:install"}},
        PlanCase{"RemovalsDescending", {}, {{"x", "1.0.0"}, {"y", "1.0.0"}}, {"y:remove", "x:remove"}},
        PlanCase{"UnknownDependencyIgnored", {{"a", "1.0.0", {"ghost"}}}, {}, {"a:install"}},
        PlanCase{"DependencyOnDroppedPackage", {{"a", "1.0.0", {"old"}}}, {{"old", "1.0.0"}}, {"old:remove", "a:install"}},
        // Keep plans hold their place in the dependency order; dependencies
        // are visited ascending whatever order the release lists them in.
        PlanCase{"KeepStaysInPlace",
                 {{"top", "2.0.0", {"mid", "base"}}, {"mid", "1.0.0", {"base"}}, {"base"}},
                 {{"base", "1.0.0"}, {"top", "1.0.0"}},
                 {"base:keep", "mid:install", "top:install"}},
        PlanCase{"SharedDependencyOnce",
                 {{"b", "1.0.0", {"c"}}, {"a", "1.0.0", {"c", "c"}}, {"c"}},
                 {},
                 {"c:install", "a:install", "b:install"}},
        PlanCase{"NamesCompareExactly", {{"App"}}, {{"app", "1.0.0"}}, {"app:remove", "App:install"}}),
    [](const auto& info) { return info.param.Label; });

// The removal comes first, then a and b by name, which here matches the release order, so plans 1
// and 2 pair with release.Packages[0] and [1]. The plan for a keeps the old 1.0.0 as its installed
// version next to a target of 2.0.0.
TEST(UpdatePlannerTest, PlansCarryTargetAndInstalledVersion) {
  auto release = Release({{"a", "2.0.0"}, {"b", "1.0.0"}});
  auto plan = UpdatePlanner::Plan(release, State({{"a", "1.0.0"}, {"gone", "3.0.0"}}), std::nullopt, std::nullopt);
  ASSERT_EQ(plan.Packages.size(), 3u);
  EXPECT_EQ(plan.Packages[0], (PackagePlan{"gone", PackageAction::Remove, std::nullopt, "3.0.0"}));
  EXPECT_EQ(plan.Packages[1], (PackagePlan{"a", PackageAction::Install, release.Packages[0], "1.0.0"}));
  EXPECT_EQ(plan.Packages[2], (PackagePlan{"b", PackageAction::Install, release.Packages[1], std::nullopt}));
}

TEST(UpdatePlannerTest, HasWorkAndActionable) {
  auto release = Release({{"a"}, {"b"}});
  // Equal bootstrapper versions are passed so that both halves of HasWork are evaluated and found
  // false.
  auto all_kept = UpdatePlanner::Plan(release, State({{"a", "1.0.0"}, {"b", "1.0.0"}}), "1.0.0", "1.0.0");
  EXPECT_FALSE(all_kept.HasWork());
  EXPECT_TRUE(all_kept.Actionable().empty());

  auto one_new = UpdatePlanner::Plan(release, State({{"a", "1.0.0"}}), std::nullopt, std::nullopt);
  EXPECT_TRUE(one_new.HasWork());
  ASSERT_EQ(one_new.Actionable().size(), 1u);
  EXPECT_EQ(one_new.Actionable()[0].Name, "b");
  // Evaluated from the list as it stands.
  one_new.Packages[1].Action = PackageAction::Keep;
  // Packages[1] is b because roots are ordered by name. With it set to Keep and no bootstrapper
  // target given, nothing is left to do.
  EXPECT_TRUE(one_new.Actionable().empty());
  EXPECT_FALSE(one_new.HasWork());
}

TEST(UpdatePlannerTest, BootstrapperUpdateTable) {
  struct Case {
    std::optional<std::string> Current, Target;
    bool Expected;
  };
  // The last row has an older target and still expects an update: versions are tested for
  // difference, not for order. A missing current version differs from any target, while a missing
  // target never asks for an update.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, false},
                                        {"1.0.0", std::nullopt, false},
                                        {std::nullopt, "1.0.0", true},
                                        {"1.0.0", "1.0.1", true},
                                        {"1.0.0-RC1", "1.0.0-rc1", false},
                                        {"2.0.0", "1.0.0", true}}) {
    // With no packages on either side, HasWork can only reflect the bootstrapper decision.
    auto plan = UpdatePlanner::Plan(Release({}), State({}), c.Current, c.Target);
    EXPECT_EQ(plan.BootstrapperUpdate, c.Expected) << c.Current.value_or("none") << " -> " << c.Target.value_or("none");
    EXPECT_EQ(plan.HasWork(), c.Expected);
    EXPECT_TRUE(plan.Packages.empty());
  }
}

TEST(UpdatePlannerTest, CycleNamesThePackageWhereItClosed) {
  struct Case {
    std::vector<Pkg> Released;
    std::string Named;
  };
  // In the third case the walk enters a, b and c, then meets b while it is still in progress, so b
  // is named although the walk began at a. In the first case it starts at A and comes back to A.
  for (const auto& c : std::vector<Case>{{{{"A", "1.0.0", {"B"}}, {"B", "1.0.0", {"A"}}}, "A"},
                                        {{{"self", "1.0.0", {"self"}}}, "self"},
                                        {{{"a", "1.0.0", {"b"}}, {"b", "1.0.0", {"c"}}, {"c", "1.0.0", {"b"}}}, "b"}}) {
    try {
      UpdatePlanner::Plan(Release(c.Released), State({}), std::nullopt, std::nullopt);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error for a cycle at " << c.Named;
    } catch (const Abstractions::TolvarException& e) {
      EXPECT_EQ(e.Message(), std::string(DependencyCycleMessage) + c.Named + std::string(NameCloser));
    }
  }
}

TEST(UpdatePlannerTest, RepeatedReleasePackageIsAnArgumentError) {
  // The two entries for a differ in version and are not adjacent: the name alone makes them a
  // repeat.
  EXPECT_THROW(UpdatePlanner::Plan(Release({{"a"}, {"b"}, {"a", "2.0.0"}}), State({}), std::nullopt, std::nullopt),
               Core::ArgumentException);
}

// Runs f on a thread with a small stack, as a caller on a worker thread
// might; returns the error f raised, if any.
std::exception_ptr RunOnSmallStack(const std::function<void()>& f) {
  // pthread_create takes a plain function pointer, so the lambda cannot capture and gets its data
  // through this struct. It lives on the caller's stack, which is sound because the caller joins
  // the thread before returning.
  struct Call {
    const std::function<void()>* F;
    std::exception_ptr Error;
  } call{&f, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* c = static_cast<Call*>(arg);
        try {
          (*c->F)();
        } catch (...) {
          // An exception must not leave the thread's start function, as that would terminate the
          // process; it is stored and handed to the caller instead.
          c->Error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  // Destroying the attributes does not affect a thread already created, and doing it before the
  // check of rc covers the failure path too.
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  // The join must come before Error is read: it ensures the thread has finished writing it, along
  // with anything f wrote, such as the captured plan.
  pthread_join(thread, nullptr);
  return call.Error;
}

// A release whose packages form one long chain is ordered without a native
// stack frame per link: a recursive walk would overflow this thread's stack.
TEST(UpdatePlannerTest, LongDependencyChainOnASmallStack) {
  // 256 KiB shared by 20,000 links leaves about 13 bytes per link, too little for a native call
  // frame each.
  constexpr int Length = 20'000;
  std::vector<Pkg> packages;
  // Each package depends on the next. The zero padding makes name order match number order, so
  // p000000 is the first root and its walk holds the whole chain on the explicit stack at once.
  for (int i = 0; i < Length; ++i)
    packages.push_back(Pkg{fmt::format("p{:06}", i), "1.0.0",
                           i + 1 < Length ? std::vector<std::string>{fmt::format("p{:06}", i + 1)} : std::vector<std::string>{}});
  auto release = Release(packages);
  UpdatePlan plan;
  auto error = RunOnSmallStack([&] { plan = UpdatePlanner::Plan(release, State({}), std::nullopt, std::nullopt); });
  ASSERT_FALSE(error);
  ASSERT_EQ(plan.Packages.size(), static_cast<std::size_t>(Length));
  // The last package has no dependencies and so comes first, as p019999; the first root comes
  // last.
  EXPECT_EQ(plan.Packages.front().Name, fmt::format("p{:06}", Length - 1));
  EXPECT_EQ(plan.Packages.back().Name, "p000000");

  // A cycle closing at the far end is found the same way.
  release.Packages.back().Deps = {"p000000"};
  // The walk must go through all 20,000 packages before it meets p000000 again, so the error is
  // also raised at full depth.
  error = RunOnSmallStack([&] { UpdatePlanner::Plan(release, State({}), std::nullopt, std::nullopt); });
  // Must stop the test when no error came back, since rethrowing a null exception_ptr is undefined
  // behaviour.
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), Abstractions::TolvarException);
}

}  // namespace
}  // namespace TolvarExpress::Diff
