#pragma once
// For a test of state that exists once per process and only moves one way (a
// routine installed once, a gate opened once): runs the test's checks in a
// fresh process of this test binary, started for this test alone, so the
// verdict does not depend on which tests this process ran before (a whole,
// shuffled or repeated run of the binary). The child's failures are reported
// on its standard error, and fail the test.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace TolvarTest {

template <class Body>
void InFreshProcess(Body body) {
  // "threadsafe" starts the child by running this binary again, not by a
  // bare fork: the child has none of this process's state (or threads).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        // The child's standard output is not shown: its failures go to
        // standard error, which the test's report includes.
        const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (int i = 0; i < result->total_part_count(); ++i) {
          const ::testing::TestPartResult& part = result->GetTestPartResult(i);
          if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
        }
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "the checks failed in the fresh process";
}

}  // namespace TolvarTest
