#pragma once
// Tests run as root in CI, where permission bits never deny anything. A
// forked child that has entered a new user namespace loses root's power over
// files of the initial namespace, so chmod-based "access denied" cases can be
// provoked there.

#include <functional>

namespace TolvarTest {

// The child's exit code when it could not leave root's file privileges.
inline constexpr int kNoUnprivilegedChild = 77;

// Runs f in such a forked child and returns f's result as the child's exit
// code (3 when f throws), kNoUnprivilegedChild when no such child can be made,
// -1 when the child died from a signal. f must not rely on other threads.
int RunWithoutFilePrivileges(const std::function<int()>& f);

}  // namespace TolvarTest
