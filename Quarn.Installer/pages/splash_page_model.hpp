#pragma once
// Where the first page of the window leads, from what the start-up checks
// found: a stored start-up failure goes to the error page, an installer
// started outside its install location to the welcome page, anything else
// straight to the installation page. Exactly one of the two hand-offs runs.

#include <exception>
#include <functional>
#include <string_view>

namespace Quarn {

class SplashPageModel {
 public:
  enum class Destination { Error, Welcome, Installation };

  static Destination Decide(const std::exception_ptr& startup_error, bool not_launched_from_root) noexcept;

  // Runs the decision: fail(startup_error) for Error, else navigate(Welcome or
  // Installation). A failure of navigate goes to fail as well.
  static void GoTo(const std::exception_ptr& startup_error, bool not_launched_from_root,
                   const std::function<void(Destination)>& navigate,
                   const std::function<void(std::exception_ptr)>& fail);
};

}  // namespace Quarn
