#pragma once
// One environment variable set (or, without a value, removed) for a scope;
// the earlier value, or its absence, comes back when the scope ends, whatever
// the test did to the variable meanwhile. The environment is process-wide:
// only for tests that start no threads reading it.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace TolvarTest {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) const {
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace TolvarTest
