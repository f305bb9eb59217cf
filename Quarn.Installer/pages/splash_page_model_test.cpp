/*
 * Checks the routing of the first page by passing recording callbacks to GoTo and comparing what
 * they collected. One test walks the combinations of stored error and location flag; the other
 * lets navigation itself throw.
 */
#include "Quarn.Installer/pages/splash_page_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace {

using Quarn::SplashPageModel;
using Destination = SplashPageModel::Destination;

// An exception_ptr can be read only by rethrowing it. The pointer must not be null, and an
// exception not derived from std::exception passes through to the caller.
std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Exactly one hand-off per decision; a stored failure wins over the flag.
TEST(SplashPage, RoutesByWhatTheStartUpChecksFound) {
  auto startup_error = std::make_exception_ptr(std::runtime_error("no seed host reachable"));
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool not_in_place;
    // Empty when navigate must not be called; failed is null when fail must not be called.
    std::optional<Destination> navigated;
    const char* failed;
  };
  const Case cases[] = {
      {"failure and outside the install location", startup_error, true, std::nullopt, "no seed host reachable"},
      {"failure in place", startup_error, false, std::nullopt, "no seed host reachable"},
      {"outside the install location", nullptr, true, Destination::Welcome, nullptr},
      {"in place", nullptr, false, Destination::Installation, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Destination> navigations;
    std::vector<std::string> failures;
    SplashPageModel::GoTo(
        c.error, c.not_in_place, [&](Destination d) { navigations.push_back(d); },
        [&](std::exception_ptr e) { failures.push_back(MessageOf(e)); });
    // Whole lists are compared, so a callback that runs twice fails the test just like one that
    // does not run.
    std::vector<Destination> expected;
    if (c.navigated) expected.push_back(*c.navigated);
    EXPECT_EQ(navigations, expected);
    EXPECT_EQ(failures, c.failed ? std::vector<std::string>{c.failed} : std::vector<std::string>{});
  }
}

TEST(SplashPage, AFailedNavigationGoesToTheErrorPage) {
  std::vector<std::string> failures;
  // No stored error and a false flag choose Installation, so the exception comes from navigate and
  // must arrive at fail unchanged.
  SplashPageModel::GoTo(
      nullptr, false, [](Destination) { throw std::invalid_argument("no such route"); },
      [&](std::exception_ptr e) { failures.push_back(MessageOf(e)); });
  EXPECT_EQ(failures, std::vector<std::string>{"no such route"});
}

}  // namespace
