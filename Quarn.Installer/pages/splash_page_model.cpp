/*
 * Turns the outcome of the start-up checks into one hand-off: GoTo asks Decide for the
 * destination, then calls either fail or navigate.
 */
#include "Quarn.Installer/pages/splash_page_model.hpp"

namespace Quarn {

SplashPageModel::Destination SplashPageModel::Decide(const std::exception_ptr& startup_error,
                                                     bool not_launched_from_root) noexcept {
  // Tested before the flag, so a stored failure wins even when the installer runs outside its
  // install location.
  if (startup_error) return Destination::Error;
  return not_launched_from_root ? Destination::Welcome : Destination::Installation;
}

void SplashPageModel::GoTo(const std::exception_ptr& startup_error, bool not_launched_from_root,
                           const std::function<void(Destination)>& navigate,
                           const std::function<void(std::exception_ptr)>& fail) {
  Destination destination = Decide(startup_error, not_launched_from_root);
  if (destination == Destination::Error) {
    fail(startup_error);
    return;
  }
  // Only navigate is guarded; an exception thrown by fail itself, here or above, reaches the
  // caller.
  try {
    navigate(destination);
  } catch (...) {
    fail(std::current_exception());
  }
}

}  // namespace Quarn
